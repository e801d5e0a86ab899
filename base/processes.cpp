/*
 * Divides a voxel loop among the processes of a group and makes their results and stops agree
 * afterwards. Each process runs its contiguous share, then enters the agreement, which either
 * raises one common stop everywhere or lets the copying of rows begin. The group operations are
 * collective, so every process has to reach the same calls in the same order with the same counts.
 * Without a group the loop simply runs locally.
 */
#include "base/processes.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace torva {

namespace {

const ProcessOps *Group = nullptr;
bool Held = false;
std::vector<char> HeldText;  // the held console text of this process
int LastStopping = -1;

// The largest block of rows sent at once after a loop.
constexpr long long TransferBytes = 64LL << 20;

// The id of an agreed stop outlives the exception (RunStop keeps a pointer).
char AgreedId[64];

}  // namespace

// A group of one is treated as no group, so later code can test the pointer alone. The table is
// not copied and must stay valid while installed.
void set_processes(const ProcessOps *ops) { Group = ops && ops->size > 1 ? ops : nullptr; }
int process_rank() { return Group ? Group->rank : 0; }
int process_count() { return Group ? Group->size : 1; }

bool process_text_held() { return Held; }
// Stored without a terminating zero, so successive texts join and the vector's size is the exact
// byte count to send.
void hold_process_text(const char *text) { HeldText.insert(HeldText.end(), text, text + std::strlen(text)); }

void process_share(int first, int last, int *first_share, int *last_share) {
  // The products are formed in long long to avoid int overflow. For 1..10 over three processes the
  // shares are 1..3, 4..6 and 7..10; each ends just before the next begins, so no voxel is missed
  // or repeated.
  const long long n = last >= first ? static_cast<long long>(last) - first + 1 : 0;
  const long long r = process_rank(), k = process_count();
  *first_share = static_cast<int>(first + n * r / k);
  *last_share = static_cast<int>(first + n * (r + 1) / k - 1);
}

int last_stopping_rank() { return LastStopping; }

void agree_stop(StopKind kind, const RunStop *stop) {
  if (!Group) return;
  const int k = Group->size;
  std::vector<long long> kinds(static_cast<std::size_t>(k)), lengths(static_cast<std::size_t>(k));
  // Every process takes part even when it did not stop, because the first stopping rank has to be
  // found identically everywhere.
  Group->gather_all_counts(static_cast<long long>(kind), kinds.data());
  int first_stop = -1;
  for (int r = 0; r < k && first_stop < 0; ++r)
    if (kinds[static_cast<std::size_t>(r)] != 0) first_stop = r;

  // The held text, printed by rank 0 in rank order up to the first stopping process.
  Group->gather_all_counts(static_cast<long long>(HeldText.size()), lengths.data());
  long long total = 0;
  for (long long n : lengths) total += n;
  // The extra byte keeps the buffer non-empty when no process held text.
  std::vector<char> all(static_cast<std::size_t>(total) + 1);
  Group->gather_all_bytes(HeldText.data(), all.data(), lengths.data());
  HeldText.clear();
  if (Group->rank == 0) {
    const int last = first_stop < 0 ? k - 1 : first_stop;
    // Starts past rank 0's own bytes, as the loop prints from rank 1 on.
    long long at = lengths[0];
    for (int r = 1; r <= last; ++r) {
      const long long n = lengths[static_cast<std::size_t>(r)];
      if (n > 0) {
        std::vector<char> piece(all.begin() + at, all.begin() + at + n);
        piece.push_back('\0');
        host_printf("%s", piece.data());
      }
      at += n;
    }
  }
  // Leaves only after the text has been exchanged and cleared, so a run without a stop still
  // delivers its held output.
  if (first_stop < 0) return;
  LastStopping = first_stop;

  // The stop of the first stopping process: status, id and message.
  const StopKind agreed = static_cast<StopKind>(kinds[static_cast<std::size_t>(first_stop)]);
  // Status 1 and an empty message stand when the stop carries no RunStop.
  long long head[2] = {1, 0};
  const bool mine = Group->rank == first_stop;
  if (mine && kind == StopKind::run && stop) {
    head[0] = stop->status;
    head[1] = static_cast<long long>(std::strlen(stop->message.data()));
    std::strncpy(AgreedId, stop->id ? stop->id : "TORVA:fatal", sizeof AgreedId - 1);
  }
  // The head goes first because the other processes need the message length to size their buffers
  // before the message arrives.
  Group->broadcast(head, sizeof head, first_stop);
  Group->broadcast(AgreedId, sizeof AgreedId, first_stop);
  std::vector<char> message(static_cast<std::size_t>(head[1]) + 1, '\0');
  if (mine && head[1] > 0) std::memcpy(message.data(), stop->message.data(), static_cast<std::size_t>(head[1]));
  Group->broadcast(message.data(), head[1], first_stop);
  // Memory stops are raised as the standard exception, so callers handle them as they would a
  // local allocation failure.
  if (agreed == StopKind::memory) throw std::bad_alloc();
  if (agreed == StopKind::other || AgreedId[0] == '\0') {
    std::strncpy(AgreedId, "TORVA:fatal", sizeof AgreedId - 1);
    if (head[1] == 0) stop_run(1, AgreedId, "stopped on another process");
  }
  stop_run(static_cast<int>(head[0]), AgreedId, message.data());
}

void distributed_voxels(int first, int last, int workers, VoxelBody body, const void *context,
                        const VoxelPiece *pieces, std::size_t npieces) {
  if (!Group) {
    parallel_voxels(first, last, workers, body, context);
    return;
  }
  int lo = 0, hi = 0;
  process_share(first, last, &lo, &hi);
  StopKind kind = StopKind::none;
  RunStop stop{1, "TORVA:fatal", StopText{}};
  stop.message.text[0] = '\0';
  // Rank 0 prints directly; the other ranks hold their text until the agreement.
  Held = Group->rank != 0;
  // Every exception is caught and turned into a kind, since a process leaving here would miss the
  // collective calls on which the others wait.
  try {
    parallel_voxels(lo, hi, workers, body, context);
  } catch (const RunStop &s) {
    kind = StopKind::run;
    stop.status = s.status;
    stop.id = s.id;
    stop.message = s.message;
  } catch (const std::bad_alloc &) {
    kind = StopKind::memory;
  } catch (...) {
    kind = StopKind::other;
  }
  Held = false;
  // Throws if any process stopped, so rows are copied only after every share has finished.
  agree_stop(kind, &stop);

  // Every process's rows of every piece, packed in voxel order and sent from their owner to
  // every other process, one owner and at most TransferBytes (or one voxel's row) at a time.
  const int k = Group->size;
  const long long n = last >= first ? static_cast<long long>(last) - first + 1 : 0;
  std::vector<char> block;
  for (std::size_t p = 0; p < npieces; ++p) {
    const VoxelPiece &piece = pieces[p];
    if (piece.parts == 0) continue;
    const long long row = static_cast<long long>(piece.parts) * static_cast<long long>(piece.bytes);
    // With 4 parts of 1024 bytes a row is 4096 bytes and a block holds 16384 rows. A row as large
    // as the limit or larger travels alone, which keeps the count from reaching zero.
    const long long rows_per_block = row >= TransferBytes ? 1 : TransferBytes / row;
    std::vector<long long> held_first(static_cast<std::size_t>(k)), held_last(static_cast<std::size_t>(k));
    // Held ranges may differ between processes, so they are shared to let all of them derive the
    // same blocks for each broadcast.
    Group->gather_all_counts(piece.held_first, held_first.data());
    Group->gather_all_counts(piece.held_last, held_last.data());
    for (int r = 0; r < k; ++r) {
      const bool owner = r == Group->rank;
      // The owner's rows that some other process holds.
      long long wanted_first = LLONG_MAX, wanted_last = LLONG_MIN;
      for (int q = 0; q < k; ++q)
        if (q != r && held_first[static_cast<std::size_t>(q)] <= held_last[static_cast<std::size_t>(q)]) {
          // Keeps one span covering all the other holders: ranges 1..10 and 50..60 give 1..60, gap
          // included.
          wanted_first = std::min(wanted_first, held_first[static_cast<std::size_t>(q)]);
          wanted_last = std::max(wanted_last, held_last[static_cast<std::size_t>(q)]);
        }
      const int from = static_cast<int>(std::max<long long>(first + n * r / k, wanted_first));
      const int to = static_cast<int>(std::min<long long>(first + n * (r + 1) / k - 1, wanted_last));
      for (long long lo_v = from; lo_v <= to; lo_v += rows_per_block) {
        const long long hi_v = lo_v + rows_per_block - 1 < to ? lo_v + rows_per_block - 1 : to;
        block.resize(static_cast<std::size_t>(row * (hi_v - lo_v + 1)));
        char *at = block.data();
        if (owner)
          for (long long v = lo_v; v <= hi_v; ++v)
            for (int i = 0; i < piece.parts; ++i, at += piece.bytes)
              std::memcpy(at, piece.at(piece.context, static_cast<int>(v), i), piece.bytes);
        // Receivers have sized the block from the same bounds, so the byte counts match.
        Group->broadcast(block.data(), static_cast<long long>(block.size()), r);
        // The owner already has these rows in place; the others unpack in the packing order, and
        // at advances even over rows they do not hold.
        if (owner) continue;
        at = block.data();
        for (long long v = lo_v; v <= hi_v; ++v)
          for (int i = 0; i < piece.parts; ++i, at += piece.bytes)
            if (v >= piece.held_first && v <= piece.held_last)
              std::memcpy(piece.at(piece.context, static_cast<int>(v), i), at, piece.bytes);
      }
    }
  }
}

}  // namespace torva
