/*
 * A base class that deletes copy and move, so objects of derived types stay where they are made.
 */
#pragma once

namespace MNN {

class NonCopyable {
 public:
  NonCopyable() = default;
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
  NonCopyable(NonCopyable&&) = delete;
  NonCopyable& operator=(NonCopyable&&) = delete;
};

}  // namespace MNN
