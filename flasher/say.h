// Every line the program prints for people goes to standard error through here.
#pragma once

#include <string_view>

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
void say(std::string_view line);
