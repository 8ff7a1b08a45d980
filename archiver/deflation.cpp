#include "deflation.h"

namespace vek {

// A small night's files start deflating whole, in their order, as soon as
// they are found, while the archive's index is read and checked: that is
// what most nights store, and the pieces are kept when the plan agrees.
AheadDeflation::AheadDeflation(const SourceFiles& files, Strength strength) {
    constexpr std::uint64_t ahead_limit = std::uint64_t{2} << 20;
    std::uint64_t total = 0;
    for (const auto& file : files)
        total += static_cast<std::uint64_t>(file->identity.size);
    if (total > ahead_limit)
        return;
    std::vector<std::unique_ptr<Content>> owned;
    std::vector<ContentSource*> contents;
    for (const auto& file : files) {
        owned.push_back(std::make_unique<Content>(*file, OldContentOpener(), 0, 0));
        contents.push_back(owned.back().get());
    }
    try {
        deflating_ = std::make_unique<Deflating>(std::move(owned), std::move(contents), strength);
    } catch (const std::exception&) {
        // Told where the night reads the file, after what the archive has to tell.
    }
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
    assert(!started_);
    if (deflating_ && ahead_fits(items, files)) {
        std::vector<bool> copied;
        for (const Item& item : items)
            copied.push_back(item.copy_of.has_value());
        deflating_->queue.place(copied);
        started_ = true;
        return;
    }
    deflating_.reset();
    std::vector<ContentSource*> contents;
    for (const Item& item : items) {
        assert(item.copy_of || item.content);
        contents.push_back(item.copy_of ? nullptr : item.content.get());
    }
    deflating_ = std::make_unique<Deflating>(std::vector<std::unique_ptr<Content>>(),
                                             std::move(contents), strength_);
    started_ = true;
}

} // namespace vek
