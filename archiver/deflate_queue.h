// The night's new content on its way into the archive: read in pieces, in
// order, deflated on a few threads that each keep their compressors while the
// pieces before them are written, and handed out in order again.
#pragma once

#include "compression.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace vek {

// A content to be deflated, read front to back.
class ContentSource {
  public:
    virtual ~ContentSource() = default;
    virtual std::uint64_t size() const = 0;
    // The next `buffer.size()` bytes. Throws ArchiverError.
    virtual void read_exactly(std::span<std::uint8_t> buffer) = 0;
};

class DeflateQueue {
  public:
    // `items` in the archive's order; a null one is an entry copied as it is
    // stored, which passes through the queue in its place. The pieces are
    // deflated at `strength` as the processors and the night's size allow
    // (deflate_plan()). The first pieces start deflating at once.
    DeflateQueue(std::vector<ContentSource*> items, Strength strength);
    // The same, deflated as `plan` says in pieces of `piece_length`.
    DeflateQueue(std::vector<ContentSource*> items, const DeflatePlan& plan,
                 std::size_t piece_length);
    // Waits for the pieces being deflated; those not begun are dropped.
    ~DeflateQueue();
    DeflateQueue(const DeflateQueue&) = delete;
    DeflateQueue& operator=(const DeflateQueue&) = delete;

    // The same contents, in the same order, now among entries copied as
    // they are stored: `copied` says which of the archive's items are
    // copies. The pieces already deflating are kept.
    void place(const std::vector<bool>& copied);

    // The length of the pieces the content is cut into.
    std::size_t piece_length() const { return piece_length_; }

    struct Piece {
        std::size_t item = 0;
        bool first = false;     // the item's first piece (a copied item has one)
        bool last = false;      // and its last
        DeflatedPiece deflated; // empty for a copied item
    };
    // The next piece in order, or nothing once every item has passed.
    // Throws what reading or deflating threw.
    std::optional<Piece> next();

  private:
    struct Pending {
        std::size_t item;
        bool first = false;
        bool last = false;
        std::future<DeflatedPiece> piece; // none for a copy
    };
    struct Job {
        std::vector<std::uint8_t> content;
        int level = 0;
        bool last = false;
        std::promise<DeflatedPiece> piece;
    };
    DeflateQueue(const std::vector<ContentSource*>& items, const DeflatePlan& plan);
    void fill();
    void work();
    void stop();

    std::vector<ContentSource*> items_;
    unsigned workers_ = 1;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_; // read, not yet begun
    bool stopping_ = false;
    DeflateLevels levels_;
    std::uint64_t pieces_started_ = 0;
    std::deque<Pending> pending_;
    std::size_t in_flight_ = 0;
    std::size_t piece_length_ = 0;
    std::size_t next_item_ = 0;
    std::uint64_t next_offset_ = 0;
};

} // namespace vek
