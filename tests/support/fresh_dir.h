// The fixture of every test that needs files: each case in a fresh folder of
// its own, so that cases can run side by side, removed with all it holds when
// the case ends.
#pragma once

#include "tests/support/image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

class InFreshDir : public testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        std::random_device random;
        do
            dir = fs::temp_directory_path() / ("flasher-test-" + std::to_string(random()));
        while (!fs::create_directory(dir));
        fs::permissions(dir, fs::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The image, as a file in the folder; returns its path.
    std::string write_image(const Bytes& image, const std::string& name = "image.bin")
    {
        return write_file(dir / name, image);
    }

    std::filesystem::path dir;
};
