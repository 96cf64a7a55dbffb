// The station as a Windows service of its own process. The service manager
// starts the program; StartServiceCtrlDispatcherW runs the service on a thread
// of its own and calls on_control on this one. A stop, a shutdown and the
// pre-shutdown that comes before it all do what Ctrl-C does in a console: the
// runs end at their next step boundary and say so, their records say
// interrupted, the totals follow, and the service reports stopped, with exit
// code 0. A station that failed by itself (its image, its report) reports a
// service-specific exit code, its status; a crash reports nothing, and the
// service manager tells it from both and applies the recovery settings.
#include "app/service.h"

#include "flasher/say.h"
#include "platform/interrupt_windows.h"
#include "platform/journal_windows.h"

#include <windows.h>

namespace app {

namespace {

// What the service's thread and the control handler share: one service per process.
const std::function<flasher::Outcome()>* service_station = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;
flasher::Outcome service_outcome{.status = 1};

// How long a stop may take, told to the service manager: a run ends at its
// next step boundary, at most the erase's pause away.
constexpr DWORD stop_wait_hint_ms = 30000;

void report(DWORD state, DWORD exit_code = NO_ERROR, DWORD specific_code = 0)
{
    static volatile LONG check_point = 0;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code;
    status.dwServiceSpecificExitCode = specific_code;
    if (state == SERVICE_STOP_PENDING) {
        status.dwCheckPoint = static_cast<DWORD>(InterlockedIncrement(&check_point));
        status.dwWaitHint = stop_wait_hint_ms;
    }
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        report(SERVICE_STOP_PENDING);
        platform::interrupt_everyone();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*)
{
    // An own-process service: the name is not looked at.
    status_handle = RegisterServiceCtrlHandlerExW(L"", on_control, nullptr);
    if (!status_handle)
        return;
    platform::open_event_log();
    if (!platform::keep_a_console_for_children()) {
        flasher::say_failure("cannot make a console for the station's runs: error %lu\n",
                             static_cast<unsigned long>(GetLastError()));
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1);
        return;
    }
    report(SERVICE_RUNNING);
    const flasher::Outcome outcome = (*service_station)();
    service_outcome = {.status = outcome.status};
    if (outcome.status == 0)
        report(SERVICE_STOPPED);
    else
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(outcome.status));
}

}  // namespace

flasher::Outcome run_as_service(const std::function<flasher::Outcome()>& station)
{
    service_station = &station;
    wchar_t no_name[] = L"";
    const SERVICE_TABLE_ENTRYW services[] = {{no_name, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(services)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            flasher::say("--service is for the service manager to start; in a console, run --watch without it\n");
        else
            flasher::say("cannot run as a service: error %lu\n", static_cast<unsigned long>(error));
        return {.status = 1};
    }
    return service_outcome;
}

}  // namespace app
