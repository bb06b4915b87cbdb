/*
 * Numbers files by batch and slot so that pool results come back in adding order; a batch is sent
 * when full or when first waited for.
 */
#include "builtin_tools/file_tools/detail/batch_queue.hpp"

namespace norvel::tools::detail {

void BatchQueue::send(Batch& batch) {
  batch.future = pool_.submit(std::move(batch.files));
  batch.sent = true;
}

BatchQueue::Ticket BatchQueue::add(std::string file) {
  if (batches_.empty() || batches_.back().sent) batches_.emplace_back();
  Batch& open = batches_.back();
  open.files.push_back(std::move(file));
  // With first_ at 3 and two batches held, the newest is number 4.
  Ticket const ticket{first_ + batches_.size() - 1, open.files.size() - 1};
  if (open.files.size() == batch_size_) send(open);
  return ticket;
}

FileMatches BatchQueue::take(Ticket ticket) {
  // Every earlier batch has been taken whole by now.
  while (first_ < ticket.batch) {
    batches_.pop_front();
    ++first_;
  }
  Batch& batch = batches_.front();
  if (!batch.sent) send(batch);
  if (!batch.received) {
    batch.results = batch.future.get();
    batch.received = true;
  }
  // Moved out, so each ticket yields its result once.
  return std::move(batch.results[ticket.slot]);
}

}  // namespace norvel::tools::detail
