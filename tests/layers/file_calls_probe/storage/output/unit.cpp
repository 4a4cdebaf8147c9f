// The probe's stand-in for the output unit, where calls by path belong.
// Never compiled.
#include <fcntl.h>

int open_dir(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY); }
