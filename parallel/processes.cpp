/*
 * Divides the grid among the processes of a group, runs voxel loops on each share, and keeps
 * stops, held text and halo rows consistent between them. share_slices stores the slice ranges of
 * all ranks in the session, share_voxels turns them into voxel ranges, and distributed_voxels
 * clips a loop to its rank's range, passes through agree_stop and then exchanges halo rows. Group
 * operations are collective: all processes must reach them in the same order and equally often, so
 * round counts come from data they all hold. Without a group, the work stays local and covers the
 * whole range.
 */
#include "parallel/parallel.h"

#include "session/session.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace torva {

namespace {

// The largest block of rows sent at once after a loop.
constexpr long long TransferBytes = 64LL << 20;

}  // namespace

bool process_text_held(const Run &run) { return run.session.keeping_text_for_rank0; }
// Appends without the terminating null, so successive texts run together; agree_stop sends the
// buffer by length and empties it.
void hold_process_text(const Run &run, const char *text) {
  std::vector<char> &held = run.session.text_for_rank0;
  held.insert(held.end(), text, text + std::strlen(text));
}

int last_stopping_rank(const Run &run) { return run.session.last_stopping; }

namespace {

// The owner of a slice with `before` mask voxels before it and `count` of its own, of `total`
// in the grid: the process whose share of the mask voxels holds the middle of the slice's own
// (never decreasing along the slices, so every share is contiguous). The product stays below
// 2^63: twice_middle < 2^32 (a grid holds fewer than 2^31 voxels) and ranks < 2^31.
int slice_owner(long long before, long long count, long long total, int ranks) {
  // With an empty mask there is nothing to balance and the division below would be by zero, so
  // rank 0 takes all the slices.
  if (total == 0) return 0;
  // Doubling keeps a middle that falls on half a voxel in integers. Counts {4, 4, 2} on 2 ranks
  // have a total of 10 and doubled middles 4, 12 and 18, so r is 8/20 = 0, 24/20 = 1 and 36/20 =
  // 1.
  const long long twice_middle = 2 * before + count;
  const long long r = twice_middle * ranks / (2 * total);
  // Empty slices after the last mask voxel have before == total and count == 0, which gives r ==
  // ranks exactly; they go to the last rank.
  return static_cast<int>(r < ranks ? r : ranks - 1);
}

}  // namespace

// Comparing with the last entry alone is enough because slice_owner never decreases along the
// slices. Counts {4, 4, 2} on 2 ranks give rank 0 slice 0 and rank 1 slices 1..2.
std::vector<SliceShare> slice_owners(int ranks, const long long *mask_count, int nslices) {
  long long total = 0;
  for (int z = 0; z < nslices; ++z) total += mask_count[z];
  std::vector<SliceShare> owners;
  long long before = 0;
  for (int z = 0; z < nslices; ++z) {
    const int r = slice_owner(before, mask_count[z], total, ranks);
    before += mask_count[z];
    if (owners.empty() || owners.back().rank != r)
      owners.push_back(SliceShare{r, IndexRange{z, z}});
    else
      owners.back().own.last = z;
  }
  return owners;
}

// Walks the slices until the owner passes rank. A rank can end up with none: a single slice of 10
// voxels on 3 ranks has its middle in rank 1's share, so rank 0 gets {0, -1} and rank 2 gets {1,
// 0}.
IndexRange own_slices_of(int rank, int ranks, const long long *mask_count, int nslices) {
  long long total = 0;
  for (int z = 0; z < nslices; ++z) total += mask_count[z];
  auto owner = [&](int z, long long before) { return slice_owner(before, mask_count[z], total, ranks); };
  // The answer when no slice reaches this rank: an empty range just past the grid, which
  // share_voxels can still convert because slice_start has an entry at nslices.
  IndexRange own{nslices, nslices - 1};
  bool started = false;
  long long before = 0;
  for (int z = 0; z < nslices; ++z) {
    const int r = owner(z, before);
    before += mask_count[z];
    if (r < rank) continue;
    if (r > rank) {
      // The rank was skipped over. The empty range is placed at z so that its first and last + 1
      // both stay valid indices into slice_start.
      if (!started) own = IndexRange{z, z - 1};
      break;
    }
    if (!started) own.first = z;
    started = true;
    own.last = z;
  }
  return own;
}

IndexRange held_slices_of(int rank, int ranks, const long long *mask_count, int nslices) {
  const IndexRange own = own_slices_of(rank, ranks, mask_count, nslices);
  // A process without slices gets no halo either; widening an empty range would make it hold
  // slices it has no use for.
  if (own.count() == 0) return own;
  return IndexRange{own.first > 0 ? own.first - 1 : 0, own.last + 1 < nslices ? own.last + 1 : nslices - 1};
}

// Computes the ranges of all ranks, not just this one, because send_halo_rows needs both ends of
// each transfer. All processes must pass the same counts, or their ranges would disagree.
void share_slices(const Run &run, const long long *mask_count, int nslices) {
  const ProcessOps *group = process_group(run);
  if (!group) return;
  Session &s = run.session;
  const int k = group->size;
  s.own_slices.assign(static_cast<std::size_t>(k), IndexRange{0, -1});
  s.held_slices.assign(static_cast<std::size_t>(k), IndexRange{0, -1});
  for (int r = 0; r < k; ++r) {
    s.own_slices[static_cast<std::size_t>(r)] = own_slices_of(r, k, mask_count, nslices);
    s.held_slices[static_cast<std::size_t>(r)] = held_slices_of(r, k, mask_count, nslices);
  }
  // Voxel ranges from an earlier split no longer match the slices. Until share_voxels runs again,
  // own_voxels and held_voxels return the full range.
  s.own_voxels.clear();
  s.held_voxels.clear();
}

IndexRange own_slices(const Run &run) {
  const ProcessOps *group = process_group(run);
  if (!group || run.session.own_slices.empty()) return IndexRange{0, run.VolDim3 - 1};
  return run.session.own_slices[static_cast<std::size_t>(group->rank)];
}

IndexRange held_slices(const Run &run) {
  const ProcessOps *group = process_group(run);
  if (!group || run.session.held_slices.empty()) return IndexRange{0, run.VolDim3 - 1};
  return run.session.held_slices[static_cast<std::size_t>(group->rank)];
}

void share_voxels(const Run &run, const long long *slice_start, int) {
  Session &s = run.session;
  if (!process_group(run) || s.own_slices.empty()) return;
  // Voxel numbers start at 1, hence the + 1 on the first. With slice_start {0, 5, 9, 12}, slices
  // 1..2 become voxels 6..12, and the empty slice range {1, 0} becomes the empty voxel range 6..5.
  auto voxels = [slice_start](IndexRange slices) {
    return IndexRange{static_cast<int>(slice_start[slices.first] + 1), static_cast<int>(slice_start[slices.last + 1])};
  };
  const std::size_t k = s.own_slices.size();
  s.own_voxels.resize(k);
  s.held_voxels.resize(k);
  for (std::size_t r = 0; r < k; ++r) {
    s.own_voxels[r] = voxels(s.own_slices[r]);
    s.held_voxels[r] = voxels(s.held_slices[r]);
  }
}

IndexRange own_voxels(const Run &run) {
  const ProcessOps *group = process_group(run);
  if (!group || run.session.own_voxels.empty()) return IndexRange{1, run.NopointSur};
  return run.session.own_voxels[static_cast<std::size_t>(group->rank)];
}

IndexRange held_voxels(const Run &run) {
  const ProcessOps *group = process_group(run);
  if (!group || run.session.held_voxels.empty()) return IndexRange{1, run.NopointSur};
  return run.session.held_voxels[static_cast<std::size_t>(group->rank)];
}

void process_checkpoint(const Run &run) { agree_stop(run, LoopEnd::none, nullptr); }

long long process_sum(const Run &run, long long mine) {
  const ProcessOps *group = process_group(run);
  if (!group) return mine;
  // A stop on another process is raised here, before the gather, so no process enters the gather
  // to wait for one that has already stopped.
  process_checkpoint(run);
  std::vector<long long> all(static_cast<std::size_t>(process_group(run)->size));
  process_group(run)->gather_all_counts(mine, all.data());
  long long sum = 0;
  for (long long x : all) sum += x;
  return sum;
}

double process_max(const Run &run, double mine) {
  if (!process_group(run)) return mine;
  process_checkpoint(run);
  const std::size_t k = static_cast<std::size_t>(process_group(run)->size);
  std::vector<double> all(k);
  // The byte gather takes a length per rank; each rank contributes exactly one double.
  std::vector<long long> counts(k, static_cast<long long>(sizeof(double)));
  process_group(run)->gather_all_bytes(&mine, all.data(), counts.data());
  double most = mine;
  for (double x : all)
    if (x > most) most = x;
  return most;
}

void gather_to_all(const Run &run, const void *mine, long long bytes, void *all) {
  if (!process_group(run)) {
    // memmove allows the source and destination to overlap, and the test keeps a null source with
    // zero bytes away from it.
    if (bytes > 0) std::memmove(all, mine, static_cast<std::size_t>(bytes));
    return;
  }
  process_checkpoint(run);
  std::vector<long long> lengths(static_cast<std::size_t>(process_group(run)->size));
  process_group(run)->gather_all_counts(bytes, lengths.data());
  process_group(run)->gather_all_bytes(mine, all, lengths.data());
}

void gather_to_root(const Run &run, const void *mine, long long bytes, void *all) {
  if (!process_group(run)) {
    if (bytes > 0) std::memmove(all, mine, static_cast<std::size_t>(bytes));
    return;
  }
  process_checkpoint(run);
  const int k = process_group(run)->size;
  std::vector<long long> lengths(static_cast<std::size_t>(k));
  process_group(run)->gather_all_counts(bytes, lengths.data());
  std::vector<long long> send(static_cast<std::size_t>(k), 0), recv(static_cast<std::size_t>(k), 0);
  // Rank 0 copies its own block and receives the others' in rounds of at most TransferBytes
  // from each.
  long long rounds = 0;
  // Rounds up over the longest block, so all ranks make the same number of exchange calls even
  // after their own data has run out. A block of 100 MiB takes two rounds, 64 MiB and then 36 MiB.
  for (long long n : lengths) rounds = std::max(rounds, (n + TransferBytes - 1) / TransferBytes);
  std::vector<long long> at(static_cast<std::size_t>(k), 0);
  if (process_group(run)->rank == 0) {
    long long offset = 0;
    for (int r = 0; r < k; ++r) {
      // Each block's place in the result follows from the lengths before it; rank 0's own block is
      // at offset 0 and is copied directly.
      at[static_cast<std::size_t>(r)] = offset;
      offset += lengths[static_cast<std::size_t>(r)];
    }
    if (bytes > 0) std::memmove(all, mine, static_cast<std::size_t>(bytes));
  }
  std::vector<char> block;
  for (long long round = 0; round < rounds; ++round) {
    const long long from = round * TransferBytes;
    // Bytes rank r contributes in this round, 0 once its block is used up.
    auto piece = [&](int r) {
      const long long n = lengths[static_cast<std::size_t>(r)] - from;
      return n <= 0 ? 0 : std::min(n, TransferBytes);
    };
    std::fill(send.begin(), send.end(), 0);
    std::fill(recv.begin(), recv.end(), 0);
    if (process_group(run)->rank == 0) {
      long long total = 0;
      for (int r = 1; r < k; ++r) total += recv[static_cast<std::size_t>(r)] = piece(r);
      block.resize(static_cast<std::size_t>(total));
      process_group(run)->exchange(nullptr, send.data(), block.data(), recv.data());
      // The received pieces lie in rank order, so b advances by each length, while the destination
      // combines the rank's offset with the bytes already placed in earlier rounds.
      const char *b = block.data();
      for (int r = 1; r < k; ++r) {
        const long long n = recv[static_cast<std::size_t>(r)];
        if (n > 0) std::memcpy(static_cast<char *>(all) + at[static_cast<std::size_t>(r)] + from, b, static_cast<std::size_t>(n));
        b += n;
      }
    } else {
      send[0] = piece(process_group(run)->rank);
      // The offset is applied only when something is sent; otherwise it would point beyond a
      // finished block, or into a null one.
      process_group(run)->exchange(static_cast<const char *>(mine) + (send[0] > 0 ? from : 0), send.data(), nullptr, recv.data());
    }
  }
}

// Both gathers of lengths and text run whether or not anything stopped, so a process that stopped
// and one that did not make matching calls. Only after them does a common first_stop decide
// between returning and raising.
void agree_stop(const Run &run, LoopEnd kind, const RunStop *stop) {
  std::vector<char> &held = run.session.text_for_rank0;
  if (!process_group(run)) return;
  const int k = process_group(run)->size;
  std::vector<long long> kinds(static_cast<std::size_t>(k)), lengths(static_cast<std::size_t>(k));
  process_group(run)->gather_all_counts(static_cast<long long>(kind), kinds.data());
  int first_stop = -1;
  for (int r = 0; r < k && first_stop < 0; ++r)
    if (kinds[static_cast<std::size_t>(r)] != 0) first_stop = r;

  // The held text, printed by rank 0 in rank order up to the first stopping process.
  process_group(run)->gather_all_counts(static_cast<long long>(held.size()), lengths.data());
  long long total = 0;
  for (long long n : lengths) total += n;
  std::vector<char> all(static_cast<std::size_t>(total) + 1);
  process_group(run)->gather_all_bytes(held.data(), all.data(), lengths.data());
  // Emptied before any stop is raised, so that the next agreement does not send the same text
  // again.
  held.clear();
  if (process_group(run)->rank == 0) {
    const int last = first_stop < 0 ? k - 1 : first_stop;
    // Skips rank 0's own block, since the loop prints from rank 1 on.
    long long at = lengths[0];
    for (int r = 1; r <= last; ++r) {
      const long long n = lengths[static_cast<std::size_t>(r)];
      if (n > 0) {
        // The gathered texts touch each other without terminators, so each is copied out and ended
        // before printing.
        std::vector<char> piece(all.begin() + at, all.begin() + at + n);
        piece.push_back('\0');
        host_printf(run, "%s", piece.data());
      }
      at += n;
    }
  }
  if (first_stop < 0) return;
  run.session.last_stopping = first_stop;

  // The stop of the first stopping process: kind and message.
  const LoopEnd agreed = static_cast<LoopEnd>(kinds[static_cast<std::size_t>(first_stop)]);
  // These defaults stand for ends that carry no message: memory, another exception, or a run stop
  // passed without its record.
  long long head[2] = {static_cast<long long>(StopKind::Fatal), 0};
  const bool mine = process_group(run)->rank == first_stop;
  if (mine && kind == LoopEnd::run && stop) {
    head[0] = static_cast<long long>(stop->kind);
    head[1] = static_cast<long long>(std::strlen(stop->message.data()));
  }
  // The length goes first so that the other processes can size their buffer before the text
  // arrives. Both broadcasts precede the throws below, which keeps the calls matched for each kind
  // of stop.
  process_group(run)->broadcast(head, sizeof head, first_stop);
  std::vector<char> message(static_cast<std::size_t>(head[1]) + 1, '\0');
  if (mine && head[1] > 0) std::memcpy(message.data(), stop->message.data(), static_cast<std::size_t>(head[1]));
  process_group(run)->broadcast(message.data(), head[1], first_stop);
  if (agreed == LoopEnd::memory) throw std::bad_alloc();
  if (agreed == LoopEnd::other && head[1] == 0) stop_run(StopKind::Fatal, "stopped on another process");
  stop_run(static_cast<StopKind>(head[0]), message.data());
}

namespace {

// The rows of a piece held with its halo that other processes hold, sent from their owners:
// rows own(r) and held(q) share, for every pair r != q, in rounds of at most TransferBytes (or
// one voxel's row) per pair.
void send_halo_rows(const Run &run, int first, int last, const VoxelPiece &piece) {
  const Session &s = run.session;
  const int k = process_group(run)->size, me = process_group(run)->rank;
  const long long row = static_cast<long long>(piece.parts) * static_cast<long long>(piece.bytes);
  if (row == 0) return;
  // With 3 parts of 8 bytes a row is 24 bytes and a round carries up to 2796202 rows; a row of 64
  // MiB or more travels alone.
  const long long per_round = row >= TransferBytes ? 1 : TransferBytes / row;
  // Rows outside first..last are left out because the loop did not visit them.
  auto rows = [&](int r, int q) {
    const IndexRange o = s.own_voxels[static_cast<std::size_t>(r)], h = s.held_voxels[static_cast<std::size_t>(q)];
    return IndexRange{std::max({o.first, h.first, first}), std::min({o.last, h.last, last})};
  };
  long long rounds = 0;
  // Takes the maximum over all pairs, including those this process has no part in, so that
  // exchange is called equally often everywhere.
  for (int r = 0; r < k; ++r)
    for (int q = 0; q < k; ++q)
      if (q != r) rounds = std::max(rounds, (rows(r, q).count() + per_round - 1) / per_round);
  // Round i of the rows from r to q.
  auto round_rows = [&](int r, int q, long long i) {
    const IndexRange all = rows(r, q);
    if (q == r || all.count() == 0) return IndexRange{0, -1};
    // With 64 rows per round, rows 100..249 go as 100..163, 164..227 and 228..249. In later rounds
    // lo exceeds hi, and count() has to give 0 for such a range because it becomes a byte length.
    const long long lo = all.first + i * per_round;
    const long long hi = std::min<long long>(all.last, lo + per_round - 1);
    return IndexRange{static_cast<int>(lo), static_cast<int>(hi)};
  };
  std::vector<long long> send(static_cast<std::size_t>(k)), recv(static_cast<std::size_t>(k));
  std::vector<char> out, in;
  for (long long i = 0; i < rounds; ++i) {
    long long out_bytes = 0, in_bytes = 0;
    for (int q = 0; q < k; ++q) {
      out_bytes += send[static_cast<std::size_t>(q)] = round_rows(me, q, i).count() * row;
      in_bytes += recv[static_cast<std::size_t>(q)] = round_rows(q, me, i).count() * row;
    }
    out.resize(static_cast<std::size_t>(out_bytes));
    in.resize(static_cast<std::size_t>(in_bytes));
    char *at = out.data();
    // Packs by destination rank, then voxel, then part. The unpacking loop below walks the same
    // ranges in the same order, so no voxel numbers need to be sent.
    for (int q = 0; q < k; ++q) {
      const IndexRange x = round_rows(me, q, i);
      for (int v = x.first; v <= x.last; ++v)
        for (int p = 0; p < piece.parts; ++p, at += piece.bytes)
          std::memcpy(at, piece.at(piece.context, v, p), piece.bytes);
    }
    process_group(run)->exchange(out.data(), send.data(), in.data(), recv.data());
    at = in.data();
    for (int r = 0; r < k; ++r) {
      const IndexRange x = round_rows(r, me, i);
      for (int v = x.first; v <= x.last; ++v)
        for (int p = 0; p < piece.parts; ++p, at += piece.bytes)
          std::memcpy(piece.at(piece.context, v, p), at, piece.bytes);
    }
  }
}

}  // namespace

void distributed_voxels(const Run &run, int first, int last, int workers, VoxelBody body,
                        const void *context, const VoxelPiece *pieces, std::size_t npieces) {
  if (!process_group(run)) {
    parallel_voxels(run, first, last, workers, body, context);
    return;
  }
  const IndexRange own = own_voxels(run);
  // May be empty when the loop misses this share. parallel_voxels then returns at once, but the
  // process still takes part in the agreement.
  const int lo = std::max(first, own.first), hi = std::min(last, own.last);
  LoopEnd kind = LoopEnd::none;
  RunStop stop{StopKind::Fatal, StopText{}};
  stop.message.text[0] = '\0';
  run.session.keeping_text_for_rank0 = process_group(run)->rank != 0;
  // No exception may leave before agree_stop, or the other processes would wait there for this
  // one. Each is reduced to a kind, plus the message for a RunStop, and raised again from the
  // agreement.
  try {
    parallel_voxels(run, lo, hi, workers, body, context);
  } catch (const RunStop &s) {
    kind = LoopEnd::run;
    stop.kind = s.kind;
    stop.message = s.message;
  } catch (const std::bad_alloc &) {
    kind = LoopEnd::memory;
  } catch (...) {
    kind = LoopEnd::other;
  }
  run.session.keeping_text_for_rank0 = false;
  agree_stop(run, kind, &stop);
  // Reached only if no process stopped, so the rows sent are complete. Before share_voxels has
  // run, each process computes the full range itself and there is nothing to send.
  for (std::size_t p = 0; p < npieces; ++p)
    if (pieces[p].halo && pieces[p].parts > 0 && !run.session.own_voxels.empty())
      send_halo_rows(run, first, last, pieces[p]);
}

}  // namespace torva
