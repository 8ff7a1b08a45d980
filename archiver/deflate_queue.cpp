#include "deflate_queue.h"

#include "processors.h"

#include <algorithm>

namespace vek {

DeflateQueue::DeflateQueue(std::vector<ContentSource*> items, Strength strength)
    : items_(std::move(items)) {
    // The processors taskset or a cpuset leave the process, not the machine's.
    const unsigned processors = usable_processors();
    std::uint64_t new_content = 0;
    for (const ContentSource* item : items_)
        if (item)
            new_content += item->size();
    const DeflatePlan plan = deflate_plan(strength, processors, new_content);
    levels_ = plan.levels;
    const unsigned workers = plan.threads;
    // Each piece in flight deflates on a thread of its own and holds its
    // compressor, its content and its output: more pieces than workers would
    // only cost memory. But where one piece in a few deflates at a stronger
    // level, taking some three times as long, the pieces after it go on
    // deflating while it is waited for.
    in_flight_ = workers * levels_.strong_every;
    piece_length_ = deflate_piece_length(new_content, workers);
    fill();
}

void DeflateQueue::fill() {
    while (pending_.size() < in_flight_ && next_item_ < items_.size()) {
        ContentSource* item = items_[next_item_];
        if (!item) {
            pending_.push_back(Pending{next_item_, true, true, {}});
            ++next_item_;
            continue;
        }
        std::uint64_t total = item->size();
        std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_length_, total - next_offset_));
        std::vector<std::uint8_t> piece(length);
        item->read_exactly(piece);
        Pending entry{next_item_, next_offset_ == 0, false, {}};
        next_offset_ += length;
        entry.last = next_offset_ == total;
        bool last = entry.last;
        int level = levels_.of_piece(pieces_started_++);
        entry.piece =
            std::async(std::launch::async, [piece = std::move(piece), level, last]() mutable {
                // The content goes as soon as it is deflated,
                // not when its piece is written.
                std::vector<std::uint8_t> content = std::move(piece);
                return deflate_piece(content, level, last);
            });
        pending_.push_back(std::move(entry));
        if (last) {
            ++next_item_;
            next_offset_ = 0;
        }
    }
}

void DeflateQueue::place(const std::vector<bool>& copied) {
    std::vector<ContentSource*> items;
    std::vector<std::size_t> at; // where each content stands now
    for (std::size_t i = 0, content = 0; i < copied.size(); ++i) {
        if (copied[i]) {
            items.push_back(nullptr);
        } else {
            at.push_back(i);
            items.push_back(items_.at(content++));
        }
    }
    std::deque<Pending> placed;
    std::size_t next = 0; // the first item not yet placed
    for (Pending& pending : pending_) {
        const std::size_t target = at.at(pending.item);
        // Only copies lie between one content and the next.
        for (; next < target; ++next)
            placed.push_back(Pending{next, true, true, {}});
        pending.item = target;
        next = pending.last ? target + 1 : target;
        placed.push_back(std::move(pending));
    }
    items_ = std::move(items);
    pending_ = std::move(placed);
    next_item_ = next;
}

std::optional<DeflateQueue::Piece> DeflateQueue::next() {
    fill();
    if (pending_.empty())
        return std::nullopt;
    Pending current = std::move(pending_.front());
    pending_.pop_front();
    Piece piece;
    piece.item = current.item;
    piece.first = current.first;
    piece.last = current.last;
    if (current.piece.valid())
        piece.deflated = current.piece.get();
    return piece;
}

} // namespace vek
