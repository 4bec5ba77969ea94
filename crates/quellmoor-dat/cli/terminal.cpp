// The command line's words and whether a stream is a terminal.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace quellmoor_dat::cli {

#ifdef _WIN32

std::vector<std::string> command_line_words(int argc, char** argv) {
  int count = 0;
  wchar_t** const words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return {argv, argv + std::max(argc, 0)};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // An unpaired surrogate, which no file name can hold, becomes U+FFFD.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, nullptr, 0, nullptr, nullptr);
    std::string word(static_cast<std::size_t>(std::max(n, 1)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, word.data(), n, nullptr, nullptr);
    word.pop_back();  // the terminating NUL
    out.push_back(std::move(word));
  }
  ::LocalFree(words);
  return out;
}

bool is_terminal(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return false;
  ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

#else

std::vector<std::string> command_line_words(int argc, char** argv) {
  return {argv, argv + std::max(argc, 0)};
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

#endif

}  // namespace quellmoor_dat::cli
