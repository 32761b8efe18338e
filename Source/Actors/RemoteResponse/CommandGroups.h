#pragma once
// The process groups of the commands running now. Each command runs in a group of its own, so the
// daemon's end would not reach it:
// - at exit every group still listed is killed;
// - the list is also kept in a file of this process under the root ("/var/run/morvekd-rtr"), so that
//   when the daemon was killed outright (SIGKILL, no exit handler), the next start ends what it left.
// A group is listed only while its leader is unreaped, so its id cannot have passed to another process.

#include <sys/types.h>

namespace CommandGroups {

void Add(pid_t group);
void Remove(pid_t group);

// Kills the command groups listed by programs that have ended (since this boot) and removes their
// lists. A group is killed only when it is still the one listed: its leader with the start time
// recorded, or, the leader gone, members in the listing program's session.
void EndOrphaned();

}  // namespace CommandGroups
