// The connection side of commit_hold.h, for sqlite.cpp alone: the commit
// hook every connection carries, and the sentence of the last commit it
// refused on this thread.
#pragma once

#include <string>

namespace talix::storage::detail {

// sqlite3_commit_hook's callback; its argument is the connection's handle.
int refuse_held_commit(void* handle);
const std::string& refused_commit_sentence();

}  // namespace talix::storage::detail
