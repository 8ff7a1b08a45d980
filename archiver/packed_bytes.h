// Bytes an entry's index record carries beside its fixed fields (its extra
// field, its comment): one allocation of just their size, none when empty.
// An index of many entries holds two of these each, most of them empty, so
// they cost half what a vector or string would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

class PackedBytes {
  public:
    PackedBytes() = default;
    PackedBytes(std::span<const std::uint8_t> bytes) {
        assign(bytes.data(), bytes.data() + bytes.size());
    }
    PackedBytes(std::initializer_list<std::uint8_t> bytes)
        : PackedBytes(std::span(bytes.begin(), bytes.size())) {}
    PackedBytes(const std::vector<std::uint8_t>& bytes) : PackedBytes(std::span(bytes)) {}
    explicit PackedBytes(std::string_view text)
        : PackedBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}
    PackedBytes(const PackedBytes& other) : PackedBytes(other.span()) {}
    PackedBytes& operator=(const PackedBytes& other) {
        if (this != &other)
            assign(other.begin(), other.end());
        return *this;
    }
    PackedBytes(PackedBytes&&) noexcept = default;
    PackedBytes& operator=(PackedBytes&&) noexcept = default;

    void assign(const std::uint8_t* first, const std::uint8_t* last) {
        const std::size_t size = static_cast<std::size_t>(last - first);
        std::unique_ptr<std::uint8_t[]> bytes;
        if (size) {
            bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            std::copy(first, last, bytes.get());
        }
        bytes_ = std::move(bytes);
        size_ = static_cast<std::uint32_t>(size);
    }
    void assign(std::size_t count, std::uint8_t value) {
        std::vector<std::uint8_t> bytes(count, value);
        assign(bytes.data(), bytes.data() + count);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* data() const { return bytes_.get(); }
    const std::uint8_t* begin() const { return bytes_.get(); }
    const std::uint8_t* end() const { return bytes_.get() + size_; }
    std::span<const std::uint8_t> span() const { return {begin(), size_}; }
    operator std::span<const std::uint8_t>() const { return span(); }
    std::vector<std::uint8_t> vector() const { return {begin(), end()}; }
    std::string text() const { return {reinterpret_cast<const char*>(begin()), size_}; }

    friend bool operator==(const PackedBytes& a, const PackedBytes& b) {
        return std::ranges::equal(a.span(), b.span());
    }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::uint32_t size_ = 0;
};

} // namespace vek
