#include "platform/os.h"

#include "platform/wide_text.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <streambuf>
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace kmr::platform::os {

namespace {

using win32::narrow;
using win32::widen;

// Closes a handle on every way out.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes UTF-8 text to a console as UTF-16, so that it shows correctly
// whatever code page the console uses. A character split across two writes
// waits in the buffer for its remaining bytes.
class ConsoleBuffer : public std::streambuf {
public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }

protected:
  int_type overflow(int_type c) override {
    if (flush() != 0) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flush(); }

private:
  // Bytes of an incomplete UTF-8 sequence at the end of `text`.
  static std::size_t incompleteTail(std::string_view text) {
    std::size_t back = 0;
    while (back < text.size() && back < 4) {
      const auto byte =
          static_cast<unsigned char>(text[text.size() - 1 - back]);
      ++back;
      if ((byte & 0xC0) != 0x80) {
        const std::size_t need = byte >= 0xF0   ? 4
                                 : byte >= 0xE0 ? 3
                                 : byte >= 0xC0 ? 2
                                                : 1;
        return need > back ? back : 0;
      }
    }
    return 0;
  }

  int flush() {
    std::string_view text(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    const std::size_t keep = incompleteTail(text);
    text.remove_suffix(keep);
    const std::wstring wide = widen(text);
    const wchar_t* data = wide.data();
    std::size_t left = wide.size();
    bool ok = true;
    while (left > 0) {
      DWORD written = 0;
      if (!WriteConsoleW(console_, data, static_cast<DWORD>(left), &written,
                         nullptr) ||
          written == 0) {
        ok = false;
        break;
      }
      data += written;
      left -= written;
    }
    std::memmove(buffer_, pptr() - keep, keep);
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(keep));
    return ok ? 0 : -1;
  }

  HANDLE console_;
  char buffer_[4096];
};

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
         GetConsoleMode(handle, &mode) != 0;
}

// Standard output or error: a console gets a ConsoleBuffer, anything else
// binary mode.
void setUpStream(DWORD id, int fd, std::ostream& stream) {
  HANDLE handle = GetStdHandle(id);
  if (isConsole(handle)) {
    // Never destroyed: the streams are flushed once more after every static
    // object has gone.
    stream.rdbuf(new ConsoleBuffer(handle));
    return;
  }
  _setmode(fd, _O_BINARY);
}

} // namespace

Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += win32::errorText(static_cast<unsigned long>(errnum));
  return Error(std::move(message));
}

Result<std::string> homeDir() {
  if (auto home = getEnv("USERPROFILE"); home && !home->empty()) {
    return *home;
  }
  return fail("%userprofile% is not defined");
}

Result<std::string> hostName() {
  wchar_t buffer[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) {
    return fail("hostname: " + win32::errorText(GetLastError()));
  }
  return narrow(std::wstring_view(buffer, size));
}

Result<std::string> currentDir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) {
      return fail("getwd: " + win32::errorText(GetLastError()));
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(n);
  }
}

std::optional<std::string> getEnv(std::string_view name) {
  const std::wstring wideName = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

Result<std::string> readFile(std::string_view path) {
  HANDLE file =
      CreateFileW(widen(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(pathError("open", path, static_cast<int>(GetLastError())));
  }
  HandleCloser closer{file};
  // Only files on disk: a device or a pipe could block or never end.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    return fail(pathError("read", path, ERROR_INVALID_FUNCTION));
  }
  std::string contents;
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED && isDirectory(widen(path))) {
        return fail(pathError("read", path, ERROR_DIRECTORY));
      }
      return fail(pathError("read", path, static_cast<int>(error)));
    }
    if (n == 0) {
      break;
    }
    contents.append(chunk, n);
  }
  return contents;
}

// Windows has no permission bits of this kind: directories inherit the
// access rules of their parent, so `mode` is not used.
Status makeDirs(std::string_view path, unsigned mode) {
  std::string dir(path);
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') &&
         !(dir.size() == 3 && dir[1] == ':')) {
    dir.pop_back();
  }
  const std::wstring wide = widen(dir);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {};
    }
    return fail(pathError("mkdir", path, ERROR_DIRECTORY));
  }
  if (auto slash = dir.find_last_of("\\/"); slash != std::string::npos &&
                                            slash > 0 &&
                                            !(slash == 2 && dir[1] == ':')) {
    if (auto parent = makeDirs(dir.substr(0, slash), mode); !parent) {
      return parent;
    }
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    // Another process may have made it in the meantime.
    if (isDirectory(wide)) {
      return {};
    }
    return fail(pathError("mkdir", path, static_cast<int>(error)));
  }
  return {};
}

bool isTerminal(int fd) {
  return isConsole(
      GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE));
}

// The C runtime's argv is in the ANSI code page, which cannot hold every
// name; the UTF-16 command line can.
std::vector<std::string> commandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(narrow(words[i]));
  }
  LocalFree(words);
  return out;
}

void setUpStandardStreams() {
  setUpStream(STD_OUTPUT_HANDLE, 1, std::cout);
  setUpStream(STD_ERROR_HANDLE, 2, std::cerr);
}

} // namespace kmr::platform::os
