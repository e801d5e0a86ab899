/*
 * Keeps a run's process group in its session, null for a single process, and lets RunAlone hide it
 * for a scope.
 */
#include "session/session.h"

namespace torva {

void set_processes(const Run &run, const ProcessOps *ops) {
  run.session.group = ops && ops->size > 1 ? ops : nullptr;
}
int process_rank(const Run &run) { return run.session.group ? run.session.group->rank : run.session.alone_rank; }
int process_count(const Run &run) { return run.session.group ? run.session.group->size : 1; }

// While the group is hidden, rank 2 of 4 still reports rank 2, but a count of 1.
RunAlone::RunAlone(const Run &run) : run_(run), group_(run.session.group) {
  if (!group_) return;
  run.session.alone_rank = group_->rank;
  run.session.group = nullptr;
}

// A nested RunAlone found no group, so only the outer one restores it.
RunAlone::~RunAlone() {
  if (!group_) return;
  run_.session.group = group_;
  run_.session.alone_rank = 0;
}

const ProcessOps *process_group(const Run &run) { return run.session.group; }

}  // namespace torva
