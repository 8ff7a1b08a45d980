// The deflating of the night's new content, on threads of its own: a small
// night's files start whole as soon as they are found, while the archive's
// index is read and checked, and those pieces are kept when the night
// stores the files whole in their order; otherwise the night's contents
// start once they are known. The night's writer owns it from then on.
#pragma once

#include "deflate_queue.h"
#include "night_items.h"
#include "source_files.h"

#include <cassert>
#include <memory>
#include <vector>

namespace vek {

// Contents on their way through a queue, and those of them it owns.
struct Deflating {
    Deflating(std::vector<std::unique_ptr<Content>> owned, std::vector<ContentSource*> contents,
              Strength strength)
        : owned(std::move(owned)), queue(std::move(contents), strength) {}

    std::vector<std::unique_ptr<Content>> owned;
    DeflateQueue queue; // gone before what it reads
};

// The night's files whole, in their order, deflating as soon as they are
// found, when they are few and small: what most nights store. Letting it go
// waits for its pieces and lets the files go, before anything deletes them.
class AheadDeflation {
  public:
    AheadDeflation() = default; // nothing deflating
    // A larger night deflates nothing ahead, as pieces it did not keep
    // would be waited for in vain; nor does one whose file cannot be read,
    // told where the night reads it.
    AheadDeflation(const SourceFiles& files, Strength strength);

  private:
    friend class Deflation;
    std::unique_ptr<Deflating> deflating_;
};

class Deflation {
  public:
    // What deflates ahead, if anything, until the night's contents start.
    Deflation(AheadDeflation ahead, Strength strength)
        : strength_(strength), deflating_(std::move(ahead.deflating_)) {}

    // Pieces deflated ahead that the night does not store: waited for, and
    // the files let go. Only before the night's contents start.
    void drop() {
        assert(!started_);
        deflating_.reset();
    }
    // The night's contents in the archive's order (a copy among them has
    // none), the pieces deflated ahead kept where they fit. Only once.
    void start(const std::vector<Item>& items, const SourceFiles& files);
    // Stops deflating: the night failed.
    void stop() {
        deflating_.reset();
        started_ = false;
    }

    bool started() const { return started_; }
    // Only once started.
    DeflateQueue& queue() {
        assert(started_ && deflating_);
        return deflating_->queue;
    }

  private:
    bool ahead_fits(const std::vector<Item>& items, const SourceFiles& files) const;

    Strength strength_;
    std::unique_ptr<Deflating> deflating_; // ahead, until started
    bool started_ = false;
};

} // namespace vek
