#include "deflation.h"

namespace vek {

// A small night's files start deflating whole, in their order, as soon as
// they are found, while the archive's index is read and checked: that is
// what most nights store, and the pieces are kept when the plan agrees.
// A larger night waits for the plan, as pieces it does not keep would be
// waited for in vain.
void Deflation::start_ahead(const SourceFiles& files) {
    constexpr std::uint64_t ahead_limit = std::uint64_t{2} << 20;
    std::uint64_t total = 0;
    for (const auto& file : files)
        total += static_cast<std::uint64_t>(file->identity.size);
    if (total > ahead_limit)
        return;
    std::vector<ContentSource*> contents;
    for (const auto& file : files) {
        ahead_.push_back(std::make_unique<Content>(*file, OldContentOpener(), 0, 0));
        contents.push_back(ahead_.back().get());
    }
    try {
        queue_.emplace(std::move(contents), strength_);
    } catch (const std::exception&) {
        // Told where the night reads the file, after what the archive has to tell.
        drop();
    }
}

// Pieces deflated ahead that the night does not store: waited for, and the
// files let go before anything deletes them.
void Deflation::drop() {
    queue_.reset();
    ahead_.clear();
}

// Whether the night's new contents are the files whole, in their order.
bool Deflation::ahead_fits(const std::vector<Item>& items, const SourceFiles& files) const {
    std::size_t file = 0;
    for (const Item& item : items) {
        if (item.copy_of)
            continue;
        if (file == files.size() || !item.content->is_whole(*files[file]))
            return false;
        ++file;
    }
    return file == files.size();
}

// The first pieces start deflating as soon as the night's contents are
// known, while the rollback record is written.
void Deflation::start(const std::vector<Item>& items, const SourceFiles& files) {
    if (queue_ && ahead_fits(items, files)) {
        std::vector<bool> copied;
        for (const Item& item : items)
            copied.push_back(item.copy_of.has_value());
        queue_->place(copied);
        return;
    }
    drop();
    std::vector<ContentSource*> contents;
    for (const Item& item : items)
        contents.push_back(item.copy_of ? nullptr : item.content.get());
    queue_.emplace(std::move(contents), strength_);
}

} // namespace vek
