// Inside the front-end library only: the fourteen arguments of the command line, set by the
// table command from the study it wrote.
#ifndef TORVA_FRONTEND_ARGUMENTS_H
#define TORVA_FRONTEND_ARGUMENTS_H

namespace torva {
namespace frontend {

// The command line's fourteen arguments become texts[i] (text positions; the array must
// outlive the run) and numbers[i] (number positions, copied).
void use_arguments(char **texts, const double *numbers);

}  // namespace frontend
}  // namespace torva

#endif
