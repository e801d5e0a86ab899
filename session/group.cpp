#include "session/session.h"

namespace torva {

namespace {

const ProcessOps *Group = nullptr;
int AloneRank = 0;  // the rank of a process of a group while it runs alone (RunAlone)

}  // namespace

void set_processes(const ProcessOps *ops) { Group = ops && ops->size > 1 ? ops : nullptr; }
int process_rank() { return Group ? Group->rank : AloneRank; }
int process_count() { return Group ? Group->size : 1; }

RunAlone::RunAlone() : group_(Group) {
  if (!group_) return;
  AloneRank = group_->rank;
  Group = nullptr;
}

RunAlone::~RunAlone() {
  if (!group_) return;
  Group = group_;
  AloneRank = 0;
}

const ProcessOps *process_group() { return Group; }

}  // namespace torva
