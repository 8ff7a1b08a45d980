#include "deflate_queue.h"

#include "processors.h"

#include <algorithm>

namespace vek {
namespace {

std::uint64_t content_of(const std::vector<ContentSource*>& items) {
    std::uint64_t total = 0;
    for (const ContentSource* item : items)
        if (item)
            total += item->size();
    return total;
}

DeflatePlan plan_for(const std::vector<ContentSource*>& items, Strength strength) {
    // The processors taskset or a cpuset leave the process, not the machine's.
    return deflate_plan(strength, usable_processors(), content_of(items));
}

} // namespace

DeflateQueue::DeflateQueue(std::vector<ContentSource*> items, Strength strength)
    : DeflateQueue(items, plan_for(items, strength)) {}

DeflateQueue::DeflateQueue(const std::vector<ContentSource*>& items, const DeflatePlan& plan)
    : DeflateQueue(items, plan, deflate_piece_length(content_of(items), plan.threads)) {}

DeflateQueue::DeflateQueue(std::vector<ContentSource*> items, const DeflatePlan& plan,
                           std::size_t piece_length)
    : items_(std::move(items)), levels_(plan.levels), piece_length_(piece_length) {
    workers_ = std::max(plan.threads, 1u);
    // A piece read ahead holds its content until a thread is free for it,
    // and each thread its compressors (some 7 MiB at levels 10 to 12): one
    // piece more than threads keeps them busy while the writer takes the
    // oldest. Where one piece in a few deflates at a stronger level, taking
    // some three times as long, each other thread deflates that many more
    // while it is waited for; a single thread has none beside it.
    in_flight_ = std::size_t{workers_} + 1 + std::size_t{workers_ - 1} * (levels_.strong_every - 1);
    try {
        fill();
    } catch (...) {
        stop();
        throw;
    }
}

DeflateQueue::~DeflateQueue() {
    stop();
}

void DeflateQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    ready_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

void DeflateQueue::work() {
    PieceDeflater deflater;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            DeflatedPiece piece = deflater.deflate(job.content, job.level, job.last);
            // The content goes as soon as it is deflated, not when its piece
            // is written.
            std::vector<std::uint8_t>().swap(job.content);
            job.piece.set_value(std::move(piece));
        } catch (...) {
            job.piece.set_exception(std::current_exception());
        }
    }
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
        Job job;
        job.content.resize(length);
        item->read_exactly(job.content);
        Pending entry{next_item_, next_offset_ == 0, false, job.piece.get_future()};
        next_offset_ += length;
        entry.last = next_offset_ == total;
        job.last = entry.last;
        job.level = levels_.of_piece(pieces_started_++);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        // A thread is started only when one is wanted, so a night of one
        // file runs on one.
        if (threads_.size() < workers_ && threads_.size() < pieces_started_)
            threads_.emplace_back([this] { work(); });
        ready_.notify_one();
        const bool last = entry.last;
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
