// One object of type T per thread, made at first use and destroyed when the
// thread ends, for scratch buffers and caches that must not be shared.
//
// Not a thread_local with a destructor: MinGW's emulated thread-local
// storage may free a thread's block before those destructors run, so a
// thread that ends with two such objects corrupts the heap. A thread-specific
// key hands its destructor the object's own address instead.
#pragma once

#include <pthread.h>

namespace vorn::platform {

template <class T>
T& thread_scratch() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    pthread_key_create(&k, [](void* object) { delete static_cast<T*>(object); });
    return k;
  }();
  thread_local T* mine = nullptr;  // trivially destructible: nothing runs at thread exit
  if (mine == nullptr) {
    mine = new T();
    pthread_setspecific(key, mine);
  }
  return *mine;
}

}  // namespace vorn::platform
