#include "runner/inline_fills.h"

#if defined(__ELF__)

#include <QThreadPool>

#include <dlfcn.h>

namespace {

using Contains = bool (*)(const QThreadPool*, const QThread*);

// Qt's own QThreadPool::contains, found once behind this program's.
Contains qtContains() {
  static const Contains real =
      reinterpret_cast<Contains>(dlsym(RTLD_NEXT, "_ZNK11QThreadPool8containsEPK7QThread"));
  return real;
}

}  // namespace

// QThreadPool::contains(const QThread*) const, by its linkage name: the definition the dynamic
// linker binds Qt's calls to, ahead of QtCore's. The program exports it (see CMakeLists.txt).
extern "C" bool _ZNK11QThreadPool8containsEPK7QThread(const QThreadPool* pool,
                                                      const QThread* thread) {
  if (pool == QThreadPool::globalInstance()) return true;
  const Contains real = qtContains();
  return real && real(pool, thread);
}

namespace tessard::runner {

bool fillsRunInline() {
  return QThreadPool::globalInstance()->contains(QThread::currentThread()) && qtContains();
}

}  // namespace tessard::runner

#else

namespace tessard::runner {

bool fillsRunInline() { return false; }

}  // namespace tessard::runner

#endif
