// The process probes of tests/support under the name the Velmarr runtime
// tests use.
#pragma once

#include "support/process_probe.h"

namespace talix::velmarr::test {
using talix::test::all_process_ids;
using talix::test::descendants_of;
using talix::test::members_of_group;
using talix::test::proc_stat_text;
using talix::test::process_gone;
using talix::test::ProcessIds;
using talix::test::read_pid_line;
using talix::test::wait_until_gone;
using talix::test::wait_until_own_session;
}  // namespace talix::velmarr::test
