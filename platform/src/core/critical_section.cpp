/*
 * Keeps a recursive pthread mutex inside the caller's Opaque bytes, so initialization must precede
 * every other call and deletion must follow the last.
 */
#include "platform/win32.h"

#include <new>
#include <pthread.h>

namespace {

pthread_mutex_t* mutex_of(LPCRITICAL_SECTION cs) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(cs->Opaque));
}

} // namespace

// A mutex too big for Opaque must fail the build, since placement new checks nothing.
static_assert(sizeof(pthread_mutex_t) <= sizeof(RTL_CRITICAL_SECTION::Opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(RTL_CRITICAL_SECTION));

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // A thread may enter again while it owns the section; a normal mutex would deadlock there. Two
    // enters need two leaves.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (lpCriticalSection->Opaque) pthread_mutex_t, &a);
    pthread_mutexattr_destroy(&a);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD) {
    // The spin count is a tuning hint; the lock spins as glibc sees fit.
    InitializeCriticalSection(lpCriticalSection);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_lock(mutex_of(lpCriticalSection));
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    // Also succeeds for the owning thread, adding one more level to leave.
    return pthread_mutex_trylock(mutex_of(lpCriticalSection)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_unlock(mutex_of(lpCriticalSection));
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_destroy(mutex_of(lpCriticalSection));
}
