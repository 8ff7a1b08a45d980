// The deflating of the night's new content, on threads of its own: a small
// night's files start whole as soon as they are found, while the archive's
// index is read and checked, and those pieces are kept when the night
// stores the files whole in their order; otherwise the night's contents
// start once they are known.
#pragma once

#include "deflate_queue.h"
#include "night_items.h"
#include "source_files.h"

#include <cassert>
#include <memory>
#include <optional>
#include <vector>

namespace vek {

class Deflation {
  public:
    explicit Deflation(Strength strength) : strength_(strength) {}

    // The files whole, in their order, when they are few and small: what
    // most nights store. A larger night waits for its contents, as pieces
    // it did not keep would be waited for in vain.
    void start_ahead(const SourceFiles& files);
    // Pieces deflated ahead that the night does not store: waited for, and
    // the files let go before anything deletes them.
    void drop();
    // The night's contents in the archive's order (a copy among them has
    // none), the pieces deflated ahead kept where they fit.
    void start(const std::vector<Item>& items, const SourceFiles& files);
    // Stops deflating: the night failed.
    void stop() { queue_.reset(); }

    bool started() const { return queue_.has_value(); }
    // Only once started.
    DeflateQueue& queue() {
        assert(queue_);
        return *queue_;
    }

  private:
    bool ahead_fits(const std::vector<Item>& items, const SourceFiles& files) const;

    Strength strength_;
    std::vector<std::unique_ptr<Content>> ahead_; // the files whole, deflating ahead
    std::optional<DeflateQueue> queue_;
};

} // namespace vek
