// A double of the shared memory port: regions are byte vectors kept by name in the double, so a
// test can look at (and tamper with) what the core wrote.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/shared_memory.h"

namespace quillet_test {

class FakeSharedMemory : public quillet_core::platform::SharedMemory {
 public:
  using GuidBytes = quillet_core::platform::GuidBytes;

  struct LockState {
    int opens = 0;
    int acquisitions = 0;
    int releases = 0;
    bool held = false;
    bool removeWithHandle = false;
    bool removed = false;
    bool nameRemoved = false;  // RemoveName while open
  };

  bool NewGuid(GuidBytes& guid) override {
    if (!guidWorks)
      return false;
    guid = nextGuid;
    return true;
  }

  std::unique_ptr<quillet_core::platform::MappedRegion> CreateRegion(
      std::u16string_view name, std::size_t size,
      const quillet_core::platform::ObjectOptions&) override {
    const std::u16string key(name);
    if (!createWorks || regions.contains(key))
      return nullptr;
    regions[key].assign(size, std::byte{0});
    return std::make_unique<Region>(*this, key, true);
  }

  std::unique_ptr<quillet_core::platform::MappedRegion> OpenRegion(
      std::u16string_view name, std::size_t minimumSize) override {
    const std::u16string key(name);
    auto it = regions.find(key);
    if (it == regions.end() || it->second.size() < minimumSize)
      return nullptr;
    return std::make_unique<Region>(*this, key, false);
  }

  std::unique_ptr<quillet_core::platform::NamedLock> OpenLock(
      std::u16string_view name, bool removeWithHandle,
      const quillet_core::platform::ObjectOptions&) override {
    if (!lockWorks)
      return nullptr;
    const std::u16string key(name);
    auto& state = locks[key];
    ++state.opens;
    state.removeWithHandle = removeWithHandle;
    state.removed = false;
    state.nameRemoved = false;
    return std::make_unique<Lock>(*this, key, removeWithHandle);
  }

  std::map<std::u16string, std::vector<std::byte>> regions;
  std::map<std::u16string, LockState> locks;
  GuidBytes nextGuid{0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  bool guidWorks = true;
  bool createWorks = true;
  bool lockWorks = true;
  bool acquireWorks = true;         // false: the lock opens but can never be had
  std::function<void()> onRelease;  // called just before a lock is released
  // A region's size as the system would report it now, when another process has shrunk it
  // after it was mapped (the mapped bytes stay as they are).
  std::map<std::u16string, std::size_t> shrunkTo;
  // Regions whose names were removed while they were open (their bytes stay readable here).
  std::set<std::u16string> regionNamesRemoved;

 private:
  class Region : public quillet_core::platform::MappedRegion {
   public:
    Region(FakeSharedMemory& owner, std::u16string name, bool removeWithHandle)
        : owner_(owner), name_(std::move(name)), remove_(removeWithHandle) {}
    ~Region() override {
      if (remove_)
        owner_.regions.erase(name_);
    }
    std::span<std::byte> Bytes() override { return owner_.regions.at(name_); }
    std::size_t CurrentSize() override {
      const auto shrunk = owner_.shrunkTo.find(name_);
      return shrunk == owner_.shrunkTo.end() ? Bytes().size() : shrunk->second;
    }
    void RemoveName() override { owner_.regionNamesRemoved.insert(name_); }

   private:
    FakeSharedMemory& owner_;
    std::u16string name_;
    bool remove_;
  };

  class Lock : public quillet_core::platform::NamedLock {
   public:
    Lock(FakeSharedMemory& owner, std::u16string name, bool removeWithHandle)
        : owner_(owner), name_(std::move(name)), remove_(removeWithHandle) {}
    ~Lock() override {
      if (remove_)
        owner_.locks[name_].removed = true;
    }
    bool Acquire() override {
      if (!owner_.acquireWorks)
        return false;
      auto& state = owner_.locks[name_];
      ++state.acquisitions;
      state.held = true;
      return true;
    }
    void Release() override {
      if (owner_.onRelease)
        owner_.onRelease();
      auto& state = owner_.locks[name_];
      ++state.releases;
      state.held = false;
    }
    void RemoveName() override { owner_.locks[name_].nameRemoved = true; }

   private:
    FakeSharedMemory& owner_;
    std::u16string name_;
    bool remove_;
  };
};

}  // namespace quillet_test
