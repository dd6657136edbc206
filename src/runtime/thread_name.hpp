// Every thread the program starts carries a name, so that a look at a running process tells them
// apart (workers, log rotation, name resolution, service threads).
#pragma once

namespace skerrow {

// At most 15 characters: Linux keeps no more.
void name_current_thread(const char* name);

}  // namespace skerrow
