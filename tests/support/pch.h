// Test support: the headers nearly every test compiles (GoogleTest and
// gMock, Asio with its SSL support, fmt and the standard library's heavy
// headers), precompiled once per build tree and reused by every test
// program (tests/CMakeLists.txt, vorn_test). Included by the compiler before
// each test source, so a test still includes what it uses; never included
// by hand.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "asio/asio.h"
