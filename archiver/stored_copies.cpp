/*
 * Copies entries as stored bytes from the old archive to the new one, each checked as it passes or
 * left for later. copy() queues the later ones in unchecked_ with pointers to their index records,
 * which must outlive the queue. check_written() reads the queue back from the new file and turns
 * to find_damaged() when a copy fails.
 */
#include "stored_copies.h"

#include "archiver_error.h"

namespace vek {

void StoredCopies::copy(ZipWriter& writer, const ByteSource& old, const EntryInfo& info) {
    StoredEntry stored(old, info, info.local_offset, shown_);
    check_.begin(info);
    bool unchecked = false;
    const std::uint64_t copied =
        writer.copy_stored(info, stored.local_extra(), [&](std::span<std::uint8_t> buffer) {
            stored.read_stored(buffer);
            // A piece that is the whole of a small deflated entry passes unread here, and check_
            // is not fed.
            if (rewrite_ && !unchecked && checked_whole(info, buffer))
                unchecked = true;
            else if (!check_.feed(buffer))
                stored.fail_damaged();
        });
    if (unchecked)
        unchecked_.push_back(StoredAt{&info, copied, std::nullopt});
    else if (!check_.finish())
        stored.fail_damaged();
    else if (rewrite_ && is_opaque(info))
        unchecked_.push_back(StoredAt{&info, copied, check_.raw_crc()});
}

void StoredCopies::check_written(const File& written, const ByteSource& old) {
    if (std::optional<std::size_t> first = first_not_inflating(written, unchecked_, shown_)) {
        // Throws if an old entry is bad, so the new file is blamed only once the whole queue has
        // passed in the old one.
        find_damaged(old);
        throw ArchiverError("the new " + shown_ + " did not read back as written (" +
                            unchecked_[*first].entry->name + ")");
    }
}

void StoredCopies::find_damaged(const ByteSource& old) {
    std::vector<std::uint8_t> buffer;
    for (const StoredAt& copy : unchecked_) {
        const EntryInfo& info = *copy.entry;
        StoredEntry stored(old, info, info.local_offset, shown_);
        buffer.resize(static_cast<std::size_t>(info.compressed_size));
        stored.read_stored(buffer);
        check_.begin(info);
        if (!check_.feed(buffer) || !check_.finish() ||
            (copy.raw_crc && check_.raw_crc() != *copy.raw_crc))
            stored.fail_damaged();
    }
}

} // namespace vek
