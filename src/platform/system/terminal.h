#pragma once

// The size and the encoding of the terminal that kmr's output goes to.
namespace kmr::platform::terminal {

// The width in columns of the terminal that the descriptor `fd` (1 for
// standard output, 2 for standard error) writes to, asked anew on each call
// since the user may resize it at any moment (a cheap system call); 0 when
// `fd` is no terminal or the terminal does not tell its width.
int columns(int fd);

// Whether the terminal reads UTF-8. On POSIX systems the locale says so: the
// first of LC_ALL, LC_CTYPE and LANG that is set and not empty must name
// UTF-8 ("en_US.UTF-8", "C.utf8"); none at all is the C locale, which does
// not. A Windows console always does: kmr writes it UTF-16.
bool readsUtf8();

} // namespace kmr::platform::terminal
