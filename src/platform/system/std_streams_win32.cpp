#include "platform/system/std_streams.h"

#include "platform/system/console_mode.h"
#include "platform/system/os.h"
#include "platform/text/wide_text.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <windows.h>

// There is no SIGPIPE on Windows (a write to a pipe whose reader has gone
// fails with an error), the C runtime keeps descriptors 0, 1 and 2 allocated
// even when the process has no standard handle, and sockets are handles of
// their own that never take a descriptor's place. What is left to do is the
// text: a console is written in UTF-16, anything else gets the bytes as they
// are. A console is also made to interpret escape sequences; since its mode
// belongs to the console, not to the process, the mode found at start is
// put back on every way out.
namespace kmr::platform {

namespace {

using win32::widen;

// Standard output's buffer in front of a handle: full or synced, its bytes
// go out through flush(), which says how they are written.
class HandleBuffer : public std::streambuf {
protected:
  HandleBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

  // Writes what the buffer holds; 0 on success, -1 on a failed write.
  virtual int flush() = 0;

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

  char buffer_[4096];
};

// Writes UTF-8 text to a console as UTF-16, so that it shows correctly
// whatever code page the console uses. A character split across two writes
// waits in the buffer for its remaining bytes.
class ConsoleBuffer final : public HandleBuffer {
public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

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

  int flush() override {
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
};

// Set once a write to standard output failed because its reader has gone.
std::atomic<bool> outputReaderGone{false};

// Whether a write that failed with `error` failed because the pipe's reader
// has gone: ERROR_NO_DATA ("the pipe is being closed") and
// ERROR_BROKEN_PIPE from Windows, ERROR_PIPE_NOT_CONNECTED from Wine, which
// passes a pipe of the host system as one.
bool readerGoneError(DWORD error) {
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
         error == ERROR_PIPE_NOT_CONNECTED;
}

// Writes standard output's bytes to a pipe as they are, and notes a write
// that fails because the reader has gone, for standardOutputGone: where the
// pipe's state cannot be asked (Wine answers the question for a pipe of the
// host system with "not implemented"), the failed write is what tells.
class PipeBuffer final : public HandleBuffer {
public:
  explicit PipeBuffer(HANDLE pipe) : pipe_(pipe) {}

private:
  int flush() override {
    const char* data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + sizeof buffer_);
    while (left > 0) {
      DWORD written = 0;
      if (!WriteFile(pipe_, data, static_cast<DWORD>(left), &written,
                     nullptr)) {
        if (readerGoneError(GetLastError())) {
          outputReaderGone = true;
        }
        return -1;
      }
      data += written;
      left -= written;
    }
    return 0;
  }

  HANDLE pipe_;
};

HANDLE standardHandle(int fd) {
  return GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

// What prepareStandardStreams set up for standard output (0) and standard
// error (1). Written once at start, before any other thread runs; the
// restoring flag makes the modes go back exactly once, from whichever way
// out comes first.
struct ConsoleState {
  bool escapes = false;
  HANDLE handle = nullptr;
  std::optional<std::uint32_t> restore;
};
ConsoleState consoles[2];
std::atomic<bool> restored{false};

void restoreConsoles() {
  if (restored.exchange(true)) {
    return;
  }
  // Standard error first: when both share a console, standard output holds
  // the mode found at start.
  for (int i = 1; i >= 0; --i) {
    if (consoles[i].restore) {
      SetConsoleMode(consoles[i].handle, *consoles[i].restore);
    }
  }
}

// Runs after every handler registered later (the interrupt binding absorbs
// Ctrl+C and Ctrl+Break while a command runs): whatever reaches it ends the
// process once it returns FALSE.
BOOL WINAPI restoreOnConsoleEvent(DWORD) {
  restoreConsoles();
  return FALSE;
}

console::EscapeSetup enableEscapes(HANDLE handle) {
  return console::enableEscapes(
      {.get = [handle]() -> std::optional<std::uint32_t> {
         DWORD mode = 0;
         if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
             !GetConsoleMode(handle, &mode)) {
           return std::nullopt;
         }
         return mode;
       },
       .set =
           [handle](std::uint32_t mode) {
             return SetConsoleMode(handle, mode) != 0;
           }});
}

// Standard output or error: a console gets a ConsoleBuffer and escape
// sequences, anything else binary mode; standard output to a pipe a
// PipeBuffer.
void setUpStream(int fd, std::ostream& stream) {
  if (os::isTerminal(fd)) {
    const HANDLE handle = standardHandle(fd);
    const console::EscapeSetup setup = enableEscapes(handle);
    consoles[fd - 1] = {setup.escapes, handle, setup.restore};
    // Never destroyed: the streams are flushed once more after every static
    // object has gone.
    stream.rdbuf(new ConsoleBuffer(handle));
    return;
  }
  _setmode(fd, _O_BINARY);
  const HANDLE handle = standardHandle(fd);
  if (fd == 1 && handle != nullptr && handle != INVALID_HANDLE_VALUE &&
      GetFileType(handle) == FILE_TYPE_PIPE) {
    stream.rdbuf(new PipeBuffer(handle)); // never destroyed, as above
  }
}

} // namespace

void prepareStandardStreams() {
  setUpStream(1, std::cout);
  setUpStream(2, std::cerr);
  if (consoles[0].restore || consoles[1].restore) {
    std::atexit(restoreConsoles);
    SetConsoleCtrlHandler(restoreOnConsoleEvent, TRUE);
  }
}

bool terminalInterpretsEscapes(int fd) {
  return (fd == 1 || fd == 2) && consoles[fd - 1].escapes;
}

void restoreStandardStreams() { restoreConsoles(); }

void endProcess(int status) {
  restoreConsoles();
  std::_Exit(status);
}

bool standardOutputGone() {
  if (outputReaderGone) {
    return true;
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      GetFileType(out) != FILE_TYPE_PIPE) {
    return false;
  }
  // The pipe's own state, as the system's file information has it (the
  // documented pipe functions need read access, which the writing end
  // lacks): once the reading end is closed the writing end is disconnected
  // or closing, and every write fails.
  struct IoStatus {
    void* status;
    ULONG_PTR information;
  };
  struct PipeLocalInformation {
    ULONG type, configuration, maximumInstances, currentInstances, inboundQuota,
        readDataAvailable, outboundQuota, writeQuotaAvailable, state, end;
  };
  using Query = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
  constexpr int kFilePipeLocalInformation = 24;
  constexpr ULONG kDisconnected = 1;
  constexpr ULONG kClosing = 4;
  static const Query query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC found = ntdll == nullptr
                        ? nullptr
                        : GetProcAddress(ntdll, "NtQueryInformationFile");
    // Through the generic function type, which matches every other.
    return reinterpret_cast<Query>(reinterpret_cast<void (*)()>(found));
  }();
  IoStatus io{};
  PipeLocalInformation info{};
  if (query == nullptr ||
      query(out, &io, &info, sizeof info, kFilePipeLocalInformation) < 0) {
    return false;
  }
  return info.state == kDisconnected || info.state == kClosing;
}

} // namespace kmr::platform
