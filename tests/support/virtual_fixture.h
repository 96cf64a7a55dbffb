// The fixture of the tests that run flasher-libusb on virtual units: each case
// in a fresh folder of its own, so that the cases can run side by side, and
// removed with all it holds when the case ends.
#pragma once

#include "tests/support/driver_harness.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

class InFreshDir : public testing::Test {
protected:
    void SetUp() override { dir = fresh_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The image, as a file in the folder; returns its path.
    std::string write_image(const Bytes& image, const std::string& name = "image.bin")
    {
        return write_file(dir / name, image);
    }

    std::filesystem::path dir;
};
