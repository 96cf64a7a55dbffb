// Whether standard error is the journal: systemd names the stream it gave a
// service in JOURNAL_STREAM ("DEVICE:INODE"), and a process is still writing
// there only when its standard error is that very file.
#pragma once

bool error_stream_is_journal();
