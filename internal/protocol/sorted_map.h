// A map from text to value kept as one sorted vector: the same interface as
// std::map for the operations JSON objects need, with one allocation per object.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::protocol {

template <class T>
class SortedMap {
public:
    using key_type = std::string;
    using mapped_type = T;
    using value_type = std::pair<std::string, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    SortedMap() = default;
    // Like std::map, the first of repeated keys is kept.
    SortedMap(std::initializer_list<value_type> items) {
        for (const auto& item : items) try_emplace(item.first, item.second);
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    size_type size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    void reserve(size_type n) { items_.reserve(n); }

    iterator find(std::string_view key) {
        auto it = lower(key);
        return it != items_.end() && it->first == key ? it : items_.end();
    }
    const_iterator find(std::string_view key) const {
        auto it = lower(key);
        return it != items_.end() && it->first == key ? it : items_.end();
    }
    bool contains(std::string_view key) const { return find(key) != end(); }
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

    T& at(std::string_view key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("SortedMap::at");
        return it->second;
    }
    const T& at(std::string_view key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("SortedMap::at");
        return it->second;
    }

    T& operator[](std::string_view key) { return try_emplace(std::string(key)).first->second; }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(std::string key, Args&&... args) {
        auto it = lower(key);
        if (it != items_.end() && it->first == key) return {it, false};
        it = items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        return {it, true};
    }
    template <class V>
    std::pair<iterator, bool> emplace(std::string key, V&& value) {
        return try_emplace(std::move(key), std::forward<V>(value));
    }
    std::pair<iterator, bool> insert(value_type item) { return try_emplace(std::move(item.first), std::move(item.second)); }
    template <class V>
    std::pair<iterator, bool> insert_or_assign(std::string key, V&& value) {
        auto [it, inserted] = try_emplace(std::move(key));
        it->second = std::forward<V>(value);
        return {it, inserted};
    }

    size_type erase(std::string_view key) {
        auto it = find(key);
        if (it == end()) return 0;
        items_.erase(it);
        return 1;
    }
    iterator erase(const_iterator it) { return items_.erase(it); }

    bool operator==(const SortedMap& o) const { return items_ == o.items_; }

    // Replaces the contents by the entries of scratch (in any order; of repeated
    // keys the last wins), with one exactly sized allocation. scratch is left
    // holding moved-from entries.
    void assignFrom(std::vector<value_type>& scratch) {
        sortStable(scratch);
        items_.clear();
        items_.reserve(scratch.size());
        for (std::size_t i = 0; i < scratch.size(); ++i) {
            if (i + 1 < scratch.size() && scratch[i + 1].first == scratch[i].first) continue;
            items_.push_back(std::move(scratch[i]));
        }
    }

    // Bulk building for readers: append in any order, then sort once. Of
    // repeated keys the last appended value wins.
    T& appendUnsorted(std::string key) { return items_.emplace_back(std::move(key), T{}).second; }
    void finishUnsorted() {
        auto notIncreasing = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
        if (std::adjacent_find(items_.begin(), items_.end(), notIncreasing) == items_.end()) return;
        sortStable(items_);
        // Keep the last of each run of equal keys.
        auto out = items_.begin();
        for (auto it = items_.begin(); it != items_.end();) {
            auto next = it + 1;
            while (next != items_.end() && next->first == it->first) ++next;
            if (out != next - 1) *out = std::move(*(next - 1));
            ++out;
            it = next;
        }
        items_.erase(out, items_.end());
    }

private:
    static bool lessStrict(const value_type& a, const value_type& b) { return a.first < b.first; }

    static void sortStable(std::vector<value_type>& v) {
        if (v.size() > 32) {
            std::stable_sort(v.begin(), v.end(), lessStrict);
            return;
        }
        // Small objects: a stable insertion sort, which needs no scratch buffer.
        for (std::size_t i = 1; i < v.size(); ++i) {
            if (!lessStrict(v[i], v[i - 1])) continue;
            value_type moving = std::move(v[i]);
            std::size_t j = i;
            for (; j > 0 && lessStrict(moving, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
            v[j] = std::move(moving);
        }
    }
    iterator lower(std::string_view key) {
        return std::lower_bound(items_.begin(), items_.end(), key,
                                [](const value_type& a, std::string_view k) { return std::string_view(a.first) < k; });
    }
    const_iterator lower(std::string_view key) const {
        return std::lower_bound(items_.begin(), items_.end(), key,
                                [](const value_type& a, std::string_view k) { return std::string_view(a.first) < k; });
    }

    std::vector<value_type> items_;
};

}  // namespace nimbra::protocol
