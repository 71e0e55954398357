#pragma once

// The size of the terminal that kmr's output goes to.
namespace kmr::platform::terminal {

// The width in columns of the terminal that the descriptor `fd` (1 for
// standard output, 2 for standard error) writes to, asked anew on each call
// since the user may resize it at any moment (a cheap system call); 0 when
// `fd` is no terminal or the terminal does not tell its width.
int columns(int fd);

} // namespace kmr::platform::terminal
