// A command line as main gets it: argc words, then a null, owned here so that
// the pointers stay good as long as the object lives.
#pragma once

#include <string>
#include <vector>

class Argv {
public:
    explicit Argv(std::vector<std::string> words);
    // The pointers point into words_: no copy, no move.
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// The program's name in front of args: "flasher" unless another is given.
Argv program_argv(const std::vector<std::string>& args, const std::string& program = "flasher");
