// The developer's Lisp runner behind the `ostrum` executable.
//
//   ostrum -e TEXT   evaluate the expressions of TEXT in the global
//                    environment, in order, and print the last value
//   ostrum FILE      the same for the expressions of a file
//   ostrum           the interactive loop (also with its input from a pipe)
//
// At the first failure the error text is printed as it stands to standard
// error and the exit status is 1.
#ifndef ZEL_OSTRUM_RUNNER_H_
#define ZEL_OSTRUM_RUNNER_H_

namespace ostrum {

int RunMain(int argc, char** argv);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_RUNNER_H_
