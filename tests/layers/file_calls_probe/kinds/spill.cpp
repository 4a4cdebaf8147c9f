// The file-call fence's own probe: a spill file removed by its path, the
// fault the fence exists to catch. Never compiled.
#include <unistd.h>

#include <string>

void remove_spill(const std::string& dir) { ::unlink((dir + "/0").c_str()); }
