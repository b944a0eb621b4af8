// Preloaded into the ThreadSanitizer build of the tests: Qt is not built with the sanitizer,
// so the locking inside its mutexes, wait conditions and futures is invisible to it, and every
// access guarded by them would look like a race. Each wrapper calls Qt's own function and tells
// the sanitizer what ordering it gave. Calls that Qt makes inside its own libraries do not pass
// through here; their reports stay wholly inside Qt and are suppressed by tsan.supp.
#include <dlfcn.h>

extern "C" {
// Weak: in processes without the sanitizer (a shell, the network stand-in) this is inert.
void __tsan_acquire(void *addr) __attribute__((weak));
void __tsan_release(void *addr) __attribute__((weak));
}

namespace {

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void acquire(const void *p)
{
    if (__tsan_acquire)
        __tsan_acquire(const_cast<void *>(p));
}

void release(const void *p)
{
    if (__tsan_release)
        __tsan_release(const_cast<void *>(p));
}

// A future's copies share one private part: that is the object both sides meet at.
const void *future_state(const void *interface)
{
    return reinterpret_cast<void *const *>(interface)[1];
}

} // namespace

class QMutex;
class QDeadlineTimer;

extern "C" {

// QMutex::lock()
void _ZN6QMutex4lockEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN6QMutex4lockEv");
    f(self);
    acquire(self);
}

// QMutex::unlock()
void _ZN6QMutex6unlockEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN6QMutex6unlockEv");
    release(self);
    f(self);
}

// QMutex::tryLock(int)
bool _ZN6QMutex7tryLockEi(void *self, int timeout)
{
    static auto f = real<bool (*)(void *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = f(self, timeout);
    if (locked)
        acquire(self);
    return locked;
}

// QBasicMutex::lockInternal(), the contended path of an inline lock
void _ZN11QBasicMutex12lockInternalEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN11QBasicMutex12lockInternalEv");
    f(self);
    acquire(self);
}

// QBasicMutex::unlockInternal()
void _ZN11QBasicMutex14unlockInternalEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN11QBasicMutex14unlockInternalEv");
    release(self);
    f(self);
}

// QWaitCondition::wait(QMutex *, unsigned long): the mutex is given up and taken again inside.
bool _ZN14QWaitCondition4waitEP6QMutexm(void *self, void *mutex, unsigned long ms)
{
    static auto f = real<bool (*)(void *, void *, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    release(mutex);
    const bool woken = f(self, mutex, ms);
    acquire(self);
    acquire(mutex);
    return woken;
}

// QWaitCondition::wait(QMutex *, QDeadlineTimer) (passed in two registers)
struct Deadline // QDeadlineTimer's layout: qint64, unsigned, Qt::TimerType
{
    long long t1;
    unsigned t2;
    unsigned type;
};
static_assert(sizeof(Deadline) == 16, "passed in two registers, as QDeadlineTimer");
bool _ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer(void *self, void *mutex, Deadline d)
{
    static auto f = real<bool (*)(void *, void *, Deadline)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    release(mutex);
    const bool woken = f(self, mutex, d);
    acquire(self);
    acquire(mutex);
    return woken;
}

// QWaitCondition::wakeOne(), wakeAll()
void _ZN14QWaitCondition7wakeOneEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN14QWaitCondition7wakeOneEv");
    release(self);
    f(self);
}

void _ZN14QWaitCondition7wakeAllEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN14QWaitCondition7wakeAllEv");
    release(self);
    f(self);
}

// QFutureInterfaceBase::reportFinished(), waitForFinished(), waitForResult(int)
void _ZN20QFutureInterfaceBase14reportFinishedEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN20QFutureInterfaceBase14reportFinishedEv");
    release(future_state(self));
    f(self);
}

void _ZN20QFutureInterfaceBase15waitForFinishedEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN20QFutureInterfaceBase15waitForFinishedEv");
    f(self);
    acquire(future_state(self));
}

void _ZN20QFutureInterfaceBase13waitForResultEi(void *self, int index)
{
    static auto f = real<void (*)(void *, int)>("_ZN20QFutureInterfaceBase13waitForResultEi");
    f(self, index);
    acquire(future_state(self));
}

// QFutureInterfaceBase::reportStarted(), isCanceled(): a QtConcurrent task is reported started
// by the thread that hands it to the pool and asks isCanceled() first thing on the pool thread.
void _ZN20QFutureInterfaceBase13reportStartedEv(void *self)
{
    static auto f = real<void (*)(void *)>("_ZN20QFutureInterfaceBase13reportStartedEv");
    f(self);
    release(future_state(self));
}

bool _ZNK20QFutureInterfaceBase10isCanceledEv(const void *self)
{
    static auto f = real<bool (*)(const void *)>("_ZNK20QFutureInterfaceBase10isCanceledEv");
    acquire(future_state(self));
    return f(self);
}

} // extern "C"
