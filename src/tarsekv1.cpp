// velmora: fetch one URL through libcurl's easy interface into "href.log".
//
// The map of this file, in order:
//  - the handle record (easy handle, last result, URL copy, libcurl's error buffer, the
//    sockets of its connections), its making and release, and the helpers that turn a
//    libcurl error or a failed open of the log into an exception;
//  - the module's state: one lock that guards the running transfer, the threads waiting their
//    turn and every record's shared fields (on a free-threaded build nothing else does), the
//    lookup of a capsule's record under it, and the fork handlers that leave a child a free
//    lock and a slot of its own;
//  - the running transfer: one per process, claimed in one step that waits its turn, looks the
//    handle up and holds it;
//  - the log: open(2) and write(2) through a 64 KiB buffer, retried after EINTR once the
//    handlers have run;
//  - the libcurl callbacks: write; the socket and close-socket callbacks that keep the
//    handle's sockets with their inodes, so that a child's cut-off replaces a number only
//    while it is still that socket; a read callback that supplies nothing; a progress
//    callback that runs the signal handlers and stops the transfer when one raises;
//  - the two exported reporters, and the report as one text;
//  - the four module functions, the method table, the module definition, PyInit_velmora.
//
// The rules. Python code runs in the middle of a transfer wherever the module calls into the
// interpreter (signal handlers, finalizers), and may call back into the module, release the
// interpreter lock, or fork. The state that outlives a call, all of it under the state lock:
//
//   state                 set by                               cleared by
//   running               the claim, when it is this thread's  the claim's end; a fork's child
//                         turn (none waits before it)          (the transfer is orphaned)
//   waiting (the queue)   a claim that finds the slot taken,   its own claim taking the slot,
//                         or another thread's wait before it   or giving up; a fork's child;
//                                                              never, for a thread parked or
//                                                              ended at exit
//   running_thread_ended  the unwind of a thread that the      the next claim, which orphans
//                         interpreter ends mid-transfer        the transfer
//   transferring          the claim                            the claim's end
//   release_pending       clean-up (or the capsule's death)    the claim's end, which frees
//                         during the record's transfer         the record
//   orphaned              a fork's child, or the next claim    never: the handle's transfers
//                         after running_thread_ended           are refused from then on
//   next_method           set_http_method during the transfer  the next claim, which applies it
//
// Turns go in arrival order: a thread takes the free slot only when no other thread's wait
// began before its own, so each wait is bounded by the transfers ahead of it. A thread never
// waits for its own transfer (a handler's or a finalizer's call is refused). While the
// interpreter exits, no other thread can run Python code again, so the exiting thread skips
// the queue, and is refused rather than left waiting when another thread's transfer holds
// the slot: "Another thread's transfer cannot end while the interpreter exits".
//
// How the interpreter ends a daemon thread that wants to run Python code at exit:
//   CPython 3.8-3.13         pthread_exit(): its unwind runs through here without the
//                            interpreter lock; nothing on it is noexcept, and nothing on it
//                            touches a Python object (see DecRef)
//   regular 3.14+            the thread hangs for good, still holding whatever it held
//   free-threaded 3.14+      the thread cannot attach again, and hangs
// So no wait may depend on such a thread, and nothing blocks while it holds the state lock.
//
// On a regular build the interpreter lock is held for the whole transfer. A free-threaded
// build has none: a transfer, a thread waiting its turn, and every call that can block (the
// report's write, libcurl's clean-up, the first handle's set-up) run detached from the
// interpreter, and attach only to run Python code.
//
// libcurl is told not to touch signal dispositions (CURLOPT_NOSIGNAL), which are the
// program's: while libcurl can write to a socket that the peer has closed, the calling thread
// holds SIGPIPE back instead, and drops one that libcurl raised.
//
// The build defines Py_LIMITED_API (3.8) for the regular builds' one velmora.abi3.so, and
// leaves it out for a free-threaded CPython, which loads only full-API modules.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

// libcurl's URL parser says why a URL was refused; its functions are looked up when the
// module loads, since the libcurl at run time may predate them (curl_url_strerror: 7.80).
#pragma weak curl_url
#pragma weak curl_url_set
#pragma weak curl_url_cleanup
#if LIBCURL_VERSION_NUM >= 0x075000
#pragma weak curl_url_strerror
#endif

#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------- record

struct HttpMethod;

// A socket of one of libcurl's connections, known by its inode as well as its number: libcurl
// closes some sockets without telling (a connection attempt that a handler stopped), and the
// program may then open a file of its own under that number.
struct TrackedSocket {
    int fd;
    uint64_t inode;
};

// The fields after `errors` are shared with other threads and fork handlers: they are read and
// written under the state lock.
struct RizazazHref {
    CURL *curl;
    CURLcode res;
    char *url;
    char errors[CURL_ERROR_SIZE];  // libcurl's own account of the last transfer's failure
    bool transferring;             // its transfer has begun and not returned it
    bool release_pending;          // cleaned up during its transfer: freed when it returns
    // Its transfer cannot go on in this process, which was forked during it (or whose thread
    // the interpreter ended at exit): the transfer and its connections are not ours.
    bool orphaned;
    const HttpMethod *next_method;  // chosen during its transfer, for the next one
    // The sockets of its connections, so that a process forked during a transfer can be cut
    // off them. libcurl keeps 5 connections and a few attempts; closed ones are dropped
    // when the list is full.
    TrackedSocket sockets[16];
    size_t socket_count;
};

constexpr const char kCapsuleName[] = "RizazazHref";

// A released capsule is repointed here, so no call ever reaches freed memory.
RizazazHref released_record{};

// Around a call that can block (a write, a wait, libcurl's clean-up): on a free-threaded build
// the thread detaches, so that other threads' collections and forks go on. A regular build
// keeps the interpreter lock.
class BlockingSection {
public:
#ifdef Py_GIL_DISABLED
    BlockingSection() noexcept : state_(PyEval_SaveThread()) {}
    ~BlockingSection() { PyEval_RestoreThread(state_); }
#else
    BlockingSection() noexcept {}
    ~BlockingSection() {}
#endif
    BlockingSection(const BlockingSection &) = delete;
    BlockingSection &operator=(const BlockingSection &) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyThreadState *state_;
#endif
};

// While libcurl may write to a socket that the peer has closed (a transfer, a clean-up that
// says goodbye): SIGPIPE is held back on this thread, and one that libcurl raised is dropped.
// libcurl's own way, ignoring SIGPIPE process-wide and restoring it after, loses the
// program's disposition when two threads' calls overlap.
class PipeSignalsHeld {
public:
    PipeSignalsHeld() noexcept
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        // sigprocmask() sets this thread's mask, as pthread_sigmask() does, under a symbol
        // that glibc before 2.32 has too.
        sigset_t before;
        sigprocmask(SIG_BLOCK, &pipe_, &before);
        held_here_ = !sigismember(&before, SIGPIPE);
    }
    ~PipeSignalsHeld()
    {
        if (!held_here_)
            return;  // the program holds it back itself
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec now{0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        sigprocmask(SIG_UNBLOCK, &pipe_, nullptr);
    }
    PipeSignalsHeld(const PipeSignalsHeld &) = delete;
    PipeSignalsHeld &operator=(const PipeSignalsHeld &) = delete;

private:
    sigset_t pipe_;
    bool held_here_;
};

// Before 7.84, libcurl sets itself up in the first curl_easy_init() without a lock of its own:
// handles are made one at a time until one has been made.
pthread_mutex_t first_handle_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> libcurl_ready{false};

CURL *new_easy_handle() noexcept
{
    if (libcurl_ready.load(std::memory_order_acquire))
        return curl_easy_init();
    BlockingSection blocking;
    pthread_mutex_lock(&first_handle_lock);
    CURL *curl = curl_easy_init();
    if (curl != nullptr)
        libcurl_ready.store(true, std::memory_order_release);
    pthread_mutex_unlock(&first_handle_lock);
    return curl;
}

void release_record(RizazazHref *ch) noexcept
{
    {
        BlockingSection blocking;  // an FTP QUIT, a TLS close, waits for the server
        PipeSignalsHeld pipe_signals;
        curl_easy_cleanup(ch->curl);
    }
    std::free(ch->url);
    std::free(ch);
}

struct RecordRelease {
    void operator()(RizazazHref *ch) const noexcept { release_record(ch); }
};
using RecordOwner = std::unique_ptr<RizazazHref, RecordRelease>;

// While the interpreter exits, an object is left to it: the unwind of a thread that it ends
// then (pthread_exit(), up to 3.13) runs this without the interpreter lock, while the exiting
// thread frees objects. Py_IsInitialized() turns false as such threads start to be ended.
struct DecRef {
    void operator()(PyObject *object) const
    {
        if (Py_IsInitialized())
            Py_DECREF(object);
    }
};
using PyRef = std::unique_ptr<PyObject, DecRef>;

// Raises `exception`, already made.
bool raise(PyRef exception)
{
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.get())), exception.get());
    return false;
}

// Adds `note` to the exception's notes: what BaseException.add_note() (3.11+) keeps, and
// tracebacks show; 3.8-3.10 keep it too. False with the error of the attempt set.
bool add_note(PyObject *exception, PyRef note)
{
    if (!note)
        return false;
    PyRef notes(PyObject_GetAttrString(exception, "__notes__"));
    if (!notes) {
        PyErr_Clear();
        notes.reset(PyList_New(0));
    }
    return notes && PyList_Append(notes.get(), note.get()) == 0 &&
           PyObject_SetAttrString(exception, "__notes__", notes.get()) == 0;
}

// Raises `type`(`message`) with a note that says what went wrong and what was expected.
bool raise_with_note(PyObject *type, const char *message, PyRef note)
{
    PyRef exception(PyObject_CallFunction(type, "s", message));
    if (!exception || !add_note(exception.get(), std::move(note)))
        return false;
    return raise(std::move(exception));
}

// `url` as a note may show it: without the password of its user part.
PyRef shown_url(const char *url)
{
    const char *scheme_end = std::strstr(url, "://");
    const char *start = scheme_end != nullptr ? scheme_end + 3 : url;
    const char *end = start + std::strcspn(start, "/?#");
    const char *at = nullptr;
    for (const char *c = start; c < end; c++)
        if (*c == '@')
            at = c;
    const auto *colon =
        at != nullptr ? static_cast<const char *>(std::memchr(start, ':', at - start)) : nullptr;
    if (colon == nullptr)
        return PyRef(PyUnicode_FromString(url));
    PyRef before(PyUnicode_DecodeUTF8(url, colon - url, "replace"));
    if (!before)
        return before;
    return PyRef(PyUnicode_FromFormat("%U:***%s", before.get(), at));
}

// Why libcurl's URL parser refuses `url`, parsed as a transfer does, or null when it does not
// say (a libcurl before 7.80, or a URL that it parses).
const char *url_refusal(const char *url) noexcept
{
#if LIBCURL_VERSION_NUM >= 0x075000
    if (curl_url == nullptr || curl_url_set == nullptr || curl_url_cleanup == nullptr ||
        curl_url_strerror == nullptr)
        return nullptr;
    CURLU *parsed = curl_url();
    if (parsed == nullptr)
        return nullptr;
    const CURLUcode code =
        curl_url_set(parsed, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(parsed);
    return code == CURLUE_OK ? nullptr : curl_url_strerror(code);
#else
    static_cast<void>(url);
    return nullptr;
#endif
}

// True for CURLE_OK. Otherwise raises RuntimeError with libcurl's text for `code` (which
// libcurl words anew from version to version), the code itself as `curl_code`, the key that
// scripts branch on, and a note with the code and libcurl's account of the failure
// (`detail`, from the error buffer, may be empty): "libcurl error 7: Failed to connect to ...".
// For a URL that libcurl refused, the note names it (`url`) and, where libcurl's URL parser
// says why, the reason: "libcurl error 3: URL 'http://[::1': Bad IPv6 address" (libcurl 8:
// "libcurl error 3: URL rejected: Bad IPv6 address; URL 'http://[::1'").
bool curl_ok(CURLcode code, const char *detail = "", const char *url = nullptr)
{
    if (code == CURLE_OK)
        return true;
    PyRef exception(PyObject_CallFunction(PyExc_RuntimeError, "s", curl_easy_strerror(code)));
    if (!exception)
        return false;
    // Straight into the instance's dict: a name set with setattr() is interned, and CPython
    // 3.12 never frees an interned string.
    PyRef attributes(PyObject_GetAttrString(exception.get(), "__dict__"));
    PyRef name(PyUnicode_FromString("curl_code"));
    PyRef number(PyLong_FromLong(code));
    if (!attributes || !name || !number ||
        PyDict_SetItem(attributes.get(), name.get(), number.get()) < 0)
        return false;
    PyRef note;
    if (code == CURLE_URL_MALFORMAT && url != nullptr) {
        PyRef shown(shown_url(url));
        if (!shown)
            return false;
        // libcurl 8 says why in the error buffer itself; before, its URL parser does.
        const char *reason = *detail != '\0' ? nullptr : url_refusal(url);
        note.reset(PyUnicode_FromFormat("libcurl error %d: %s%sURL '%U'%s%s",
                                        static_cast<int>(code), detail, *detail ? "; " : "",
                                        shown.get(), reason ? ": " : "", reason ? reason : ""));
    } else if (*detail != '\0') {
        note.reset(PyUnicode_FromFormat("libcurl error %d: %s", static_cast<int>(code), detail));
    } else {
        note.reset(PyUnicode_FromFormat("libcurl error %d", static_cast<int>(code)));
    }
    if (!add_note(exception.get(), std::move(note)))
        return false;
    return raise(std::move(exception));
}

// "Failed to open file for writing", raised from the OSError that says which file and why:
// "PermissionError: [Errno 13] Permission denied: '/srv/job/href.log'".
bool raise_log_error(int error)
{
    PyRef path;
    if (char *cwd = getcwd(nullptr, 0)) {
        PyRef folder(PyUnicode_DecodeFSDefault(cwd));
        std::free(cwd);
        if (!folder)
            return false;
        path.reset(PyUnicode_FromFormat("%U/href.log", folder.get()));
    } else {
        path.reset(PyUnicode_FromString("href.log"));  // the folder itself is gone
    }
    if (!path)
        return false;
    PyRef cause(PyObject_CallFunction(PyExc_OSError, "isO", error, std::strerror(error),
                                      path.get()));
    if (!cause)
        return false;
    PyRef exception(PyObject_CallFunction(PyExc_RuntimeError, "s",
                                          "Failed to open file for writing"));
    if (!exception)
        return false;
    PyException_SetCause(exception.get(), cause.release());
    return raise(std::move(exception));
}

// ---------------------------------------------------------------- module state

// Guards the running transfer, every record's shared fields and the capsules' pointers. On a
// regular build the interpreter lock does too; a free-threaded build has only this. A holder
// never blocks, never attaches to the interpreter and never calls it (an allocation may run
// Python code, which may call back here), so a thread that takes it while attached waits
// only for a few instructions, and the fork handlers can take it.
pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;

class StateGuard {
public:
    StateGuard() noexcept { pthread_mutex_lock(&state_lock); }
    ~StateGuard() { pthread_mutex_unlock(&state_lock); }
    StateGuard(const StateGuard &) = delete;
    StateGuard &operator=(const StateGuard &) = delete;
};

// The record of a live handle, or null when the object is not a handle, or &released_record.
// Under the state lock: it reads the capsule's pointer, which clean-up changes.
RizazazHref *find_record(PyObject *ch_capsule) noexcept
{
    if (!PyCapsule_IsValid(ch_capsule, kCapsuleName))
        return nullptr;
    return static_cast<RizazazHref *>(PyCapsule_GetPointer(ch_capsule, kCapsuleName));
}

// Raises what find_record() found instead of a live handle, once the lock is let go: the
// capsule interface's own error, with a note that says what came instead of a handle.
bool raise_not_live(PyObject *ch_capsule, const RizazazHref *found)
{
    if (found == &released_record) {
        PyErr_SetString(PyExc_ValueError, "Handle has already been cleaned up");
        return false;
    }
    PyCapsule_GetPointer(ch_capsule, kCapsuleName);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef what;
    if (PyCapsule_CheckExact(ch_capsule)) {
        const char *name = PyCapsule_GetName(ch_capsule);
        what.reset(PyUnicode_FromFormat("a capsule named %s", name ? name : "(none)"));
    } else {
        what.reset(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(ch_capsule)),
                                          "__qualname__"));
    }
    if (value != nullptr && what) {
        PyRef note(PyUnicode_FromFormat(
            "expected a handle from create_rizazaz_href(), got %U", what.get()));
        if (!add_note(value, std::move(note)))
            PyErr_Clear();  // the note is a help, the capsule interface's error stands
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return false;
}

// Python code runs in the middle of a transfer (signal handlers, and the finalizers that the
// collector runs) and may call back into the module. Transfers run one at a time in the
// process, since there is one href.log; this is the one running.
struct RunningTransfer {
    bool active;
    unsigned long thread;  // PyThread_get_thread_ident() of the thread running it
    RizazazHref *record;
};
RunningTransfer running{};

// Set by a thread that the interpreter ends at exit (it cannot take the interpreter lock
// back) in the middle of its transfer, which therefore never returns.
bool running_thread_ended = false;

// A thread waiting its turn, on its own stack: the queue is in arrival order, and only its
// head is woken when the slot comes free.
struct Waiter {
    unsigned long thread;  // PyThread_get_thread_ident()
    pthread_cond_t wake;
    Waiter *next;
    bool queued;
};
Waiter *queue_head = nullptr;
Waiter *queue_tail = nullptr;

void enqueue(Waiter &waiter) noexcept
{
    waiter.next = nullptr;
    waiter.queued = true;
    (queue_tail != nullptr ? queue_tail->next : queue_head) = &waiter;
    queue_tail = &waiter;
}

void dequeue(Waiter &waiter) noexcept
{
    Waiter *before = nullptr;
    for (Waiter *at = queue_head; at != nullptr; before = at, at = at->next) {
        if (at != &waiter)
            continue;
        (before != nullptr ? before->next : queue_head) = at->next;
        if (queue_tail == at)
            queue_tail = before;
        break;
    }
    waiter.queued = false;
}

// The slot is free, or its holder gave up waiting: the first thread in line tries again.
void wake_next_waiter() noexcept
{
    if (queue_head != nullptr)
        pthread_cond_signal(&queue_head->wake);
}

// The inode of the socket open as fd, or 0 for any other file: sockets live on a device of
// their own, which numbers them in turn. statx(), not fstat(), which glibc before 2.33
// (Debian 11) exports only under another name.
uint64_t socket_inode(int fd) noexcept
{
    struct statx now;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &now) != 0 || !S_ISSOCK(now.stx_mode))
        return 0;
    return now.stx_ino;
}

bool is_open(const TrackedSocket &socket) noexcept
{
    return socket_inode(socket.fd) == socket.inode;
}

// In a child forked during a transfer, each of the handle's sockets that is still the one
// libcurl connected becomes an unconnected one: libcurl, unwinding the transfer there, would
// read from the parent's connection and send it a TLS close alert.
void cut_off_connections(const RizazazHref *ch) noexcept
{
    const int dead = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (dead < 0)
        return;
    for (size_t i = 0; i < ch->socket_count; i++)
        if (is_open(ch->sockets[i]))
            dup2(dead, ch->sockets[i].fd);
    close(dead);
}

// The running transfer can no longer go on in this process; the handle stays its.
void orphan_running_transfer() noexcept
{
    if (running.record != nullptr)
        running.record->orphaned = true;
    running = RunningTransfer{};
}

// A fork from any thread finds the lock free and leaves it free on both sides: the thread
// that holds it in the parent does not exist in the child.
void lock_for_fork() noexcept
{
    pthread_mutex_lock(&first_handle_lock);
    pthread_mutex_lock(&state_lock);
}

void unlock_after_fork_in_parent() noexcept
{
    pthread_mutex_unlock(&state_lock);
    pthread_mutex_unlock(&first_handle_lock);
}

// The child may run transfers of its own; the one running in the parent is not its, and the
// threads waiting there are not its either (a handler of the main thread may fork while that
// thread waits: it queues again).
void note_fork_in_child() noexcept
{
    if (running.record != nullptr)
        cut_off_connections(running.record);
    orphan_running_transfer();
    running_thread_ended = false;
    for (Waiter *at = queue_head; at != nullptr; at = at->next)
        at->queued = false;
    queue_head = queue_tail = nullptr;
    pthread_mutex_unlock(&state_lock);
    pthread_mutex_unlock(&first_handle_lock);
}

// ---------------------------------------------------------------- the running transfer

// Whether this is the process's first thread, where the interpreter runs signal handlers.
bool on_main_thread() noexcept
{
    return gettid() == getpid();
}

// What a transfer carries into the callbacks. On a free-threaded build the transfer runs
// detached from the interpreter, so that other threads, and the collections that stop them
// all, go on; it attaches only to run Python code.
struct Transfer {
    RizazazHref *ch = nullptr;
    PyThreadState *detached = nullptr;  // while detached
    bool raised = false;  // a handler raised, or this is a child forked during the transfer
};

#ifdef Py_GIL_DISABLED
class Detached {
public:
    explicit Detached(Transfer &transfer) : transfer_(transfer)
    {
        transfer_.detached = PyEval_SaveThread();
    }
    ~Detached()
    {
        PyEval_RestoreThread(transfer_.detached);
        transfer_.detached = nullptr;
    }
    Detached(const Detached &) = delete;
    Detached &operator=(const Detached &) = delete;

private:
    Transfer &transfer_;
};

class Attached {
public:
    explicit Attached(Transfer &transfer) : transfer_(transfer), state_(transfer.detached)
    {
        if (state_ != nullptr) {
            transfer_.detached = nullptr;
            PyEval_RestoreThread(state_);
        }
    }
    ~Attached()
    {
        if (state_ != nullptr)
            transfer_.detached = PyEval_SaveThread();
    }
    Attached(const Attached &) = delete;
    Attached &operator=(const Attached &) = delete;

private:
    Transfer &transfer_;
    PyThreadState *state_;
};
#else
// A regular build holds the interpreter lock for the whole transfer.
struct Detached {
    explicit Detached(Transfer &) {}
};
struct Attached {
    explicit Attached(Transfer &) {}
};
#endif

// Runs the signal handlers, after a write or a wait that a signal cut short. False with an
// exception set when a handler raised, or forked and this is the child: the transfer, its
// connections and its log are then the parent's to go on with.
bool handlers_let_go_on(Transfer &transfer)
{
    if (transfer.raised)
        return false;
    Attached attached(transfer);
    if (PyErr_CheckSignals() != 0) {
        transfer.raised = true;
    } else if (transfer.ch->orphaned) {
        PyErr_SetString(PyExc_RuntimeError,
                        "The transfer cannot go on in a process forked during it");
        transfer.raised = true;
    }
    return !transfer.raised;
}

// Frees a record that the script dropped without cleaning it up; while its transfer still
// holds it (a finalizer dropped it), the transfer frees it when it returns.
void capsule_destructor(PyObject *ch_capsule)
{
    RizazazHref *ch;
    {
        StateGuard state;
        ch = find_record(ch_capsule);
        if (ch == nullptr || ch == &released_record)
            return;
        if (ch->transferring) {
            ch->release_pending = true;
            return;
        }
    }
    release_record(ch);
}

// Whether the interpreter exits: from then on no other thread runs Python code again, so a
// transfer of theirs never ends. Py_IsInitialized() turns false at that point, on every
// CPython 3.8+ (the stable ABI has no Py_IsFinalizing() before 3.13).
bool interpreter_exits() noexcept
{
    return !Py_IsInitialized();
}

// This thread's place in the queue, for one claim, given up however the claim ends. It is made
// only when the thread has to wait, and on the heap: a thread that the interpreter parks at
// exit never gives it up, nor does one that it ends with an unwind that stops short of this
// frame (the unwinder stops at the first frame it cannot read), and a place on a dead
// thread's stack would be memory that the next wake-up writes to. One left behind stays for
// good; only the thread that finalizes the interpreter, which goes ahead of the queue, runs
// after it.
class QueuePlace {
public:
    explicit QueuePlace(unsigned long thread) noexcept : thread_(thread) {}
    ~QueuePlace()
    {
        if (waiter_ == nullptr)
            return;
        {
            StateGuard state;
            if (waiter_->queued) {
                const bool first = queue_head == waiter_;
                dequeue(*waiter_);
                if (first && !running.active)
                    wake_next_waiter();
            }
        }
        pthread_cond_destroy(&waiter_->wake);
        std::free(waiter_);
    }
    QueuePlace(const QueuePlace &) = delete;
    QueuePlace &operator=(const QueuePlace &) = delete;

    // Made outside the state lock. False when there is no memory for it.
    bool make() noexcept
    {
        if (waiter_ != nullptr)
            return true;
        waiter_ = static_cast<Waiter *>(std::malloc(sizeof(Waiter)));
        if (waiter_ == nullptr)
            return false;
        *waiter_ = Waiter{thread_, {}, nullptr, false};
        pthread_cond_init(&waiter_->wake, nullptr);
        return true;
    }

    Waiter *waiter() const noexcept { return waiter_; }

private:
    unsigned long thread_;
    Waiter *waiter_ = nullptr;
};

// Holds the process's one transfer for the life of a perform_request call.
class TransferSlot {
public:
    TransferSlot() = default;
    TransferSlot(const TransferSlot &) = delete;
    TransferSlot &operator=(const TransferSlot &) = delete;

    // Waits its turn, then holds the handle's record for this thread's transfer; `method` is
    // one chosen during its last transfer, or null. False with an exception set: this thread
    // already runs a transfer (a handler or a finalizer called back), another thread's
    // transfer holds the slot while the interpreter exits, a handler raised while this
    // thread waited, or the object is no live handle.
    bool claim(PyObject *ch_capsule, const HttpMethod *&method)
    {
        thread_ = PyThread_get_thread_ident();
        QueuePlace place(thread_);
        for (;;) {
            pthread_mutex_lock(&state_lock);
            const Claim outcome =
                try_claim(ch_capsule, method, place.waiter(), interpreter_exits());
            if (outcome != Claim::wait) {
                pthread_mutex_unlock(&state_lock);
                return outcome == Claim::held || raise_refusal(outcome, ch_capsule);
            }
            if (place.waiter() == nullptr) {
                pthread_mutex_unlock(&state_lock);
                if (!place.make()) {
                    PyErr_NoMemory();
                    return false;
                }
                continue;  // and ask again
            }
            if (!place.waiter()->queued)
                enqueue(*place.waiter());
            wait_for_turn(*place.waiter());
            if (PyErr_CheckSignals() < 0)
                return false;
        }
    }

    RizazazHref *record() const noexcept { return ch_; }

    // The interpreter ends this thread at exit, without its lock: everything is left as it
    // is, and the next claim takes the slot over.
    void abandon() noexcept
    {
        if (ch_ == nullptr)
            return;
        StateGuard state;
        running_thread_ended = true;
        wake_next_waiter();
        ch_ = nullptr;
    }

    ~TransferSlot()
    {
        if (ch_ == nullptr)
            return;
        bool release;
        {
            StateGuard state;
            ch_->transferring = false;
            release = ch_->release_pending;
            // In a child forked during the transfer, `running` is the child's own, or none.
            if (running.active && running.thread == thread_) {
                running = RunningTransfer{};
                wake_next_waiter();
            }
        }
        if (release)
            release_record(ch_);
    }

private:
    enum class Claim { held, wait, this_thread, not_live, orphaned, finalizing };

    // Under the state lock.
    Claim try_claim(PyObject *ch_capsule, const HttpMethod *&method, Waiter *waiter,
                    bool exiting) noexcept
    {
        if (running.active && running_thread_ended) {
            running_thread_ended = false;
            orphan_running_transfer();
        }
        if (running.active) {
            if (running.thread == thread_)
                return Claim::this_thread;
            return exiting ? Claim::finalizing : Claim::wait;
        }
        // The first in line goes, or a call that a handler or finalizer makes while its own
        // thread waits in line (which would otherwise wait for itself). While the interpreter
        // exits, none of those in line can run again.
        if (!exiting && queue_head != nullptr && queue_head->thread != thread_)
            return Claim::wait;
        RizazazHref *ch = find_record(ch_capsule);
        found_ = ch;
        if (ch == nullptr || ch == &released_record)
            return Claim::not_live;
        if (ch->orphaned)
            return Claim::orphaned;
        if (waiter != nullptr && waiter->queued)
            dequeue(*waiter);
        running = RunningTransfer{true, thread_, ch};
        ch->transferring = true;
        method = ch->next_method;
        ch->next_method = nullptr;
        ch_ = ch;
        return Claim::held;
    }

    // Called with the state lock held and returns without it: sleeps, detached from the
    // interpreter, until woken as the first in line. The main thread wakes every 10 ms to
    // run its signal handlers; a signal does not end a wait on a condition variable. (The
    // slices are on the wall clock: a monotonic condition needs glibc 2.34's symbols, and the
    // wheel loads on 2.31.)
    static void wait_for_turn(Waiter &waiter)
    {
        PyThreadState *state = PyEval_SaveThread();
        if (on_main_thread()) {
            timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 10 * 1000 * 1000;
            if (until.tv_nsec >= 1000 * 1000 * 1000) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000 * 1000 * 1000;
            }
            pthread_cond_timedwait(&waiter.wake, &state_lock, &until);
        } else {
            pthread_cond_wait(&waiter.wake, &state_lock);
        }
        pthread_mutex_unlock(&state_lock);
        PyEval_RestoreThread(state);
    }

    bool raise_refusal(Claim outcome, PyObject *ch_capsule) const
    {
        switch (outcome) {
        case Claim::this_thread:
            PyErr_SetString(PyExc_RuntimeError, "A transfer is already running on this thread");
            return false;
        case Claim::orphaned:
            PyErr_SetString(PyExc_RuntimeError,
                            "The handle is held by a transfer that cannot end in this process");
            return false;
        case Claim::finalizing:
            PyErr_SetString(PyExc_RuntimeError,
                            "Another thread's transfer cannot end while the interpreter exits");
            return false;
        default:
            return raise_not_live(ch_capsule, found_);
        }
    }

    RizazazHref *ch_ = nullptr;
    const RizazazHref *found_ = nullptr;
    unsigned long thread_ = 0;
};

// ---------------------------------------------------------------- response log

// Writes all `size` bytes for the transfer. A write that a signal cut short runs the handlers
// and goes on where it stopped (stdio would drop its buffer). False when the write fails
// (errno says why), or with an exception set when a handler raised or forked.
bool write_fully(int fd, const char *data, size_t size, Transfer &transfer)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            if (!handlers_let_go_on(transfer))
                return false;
            continue;
        }
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// stdio would write the log in st_blksize pieces (4 KiB); 64 KiB writes cost far less.
constexpr size_t kLogBufferSize = 64 * 1024;
char log_buffer[kLogBufferSize];  // one transfer at a time

class LogFile {
public:
    explicit LogFile(Transfer &transfer) : transfer_(transfer) {}
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;
    ~LogFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Creates or truncates href.log. An open that a signal interrupted (a FIFO without a
    // reader blocks) runs the handlers and is tried again, unless a handler raised. False
    // with the open's errno, or with the handler's exception set.
    bool open(int &error)
    {
        for (;;) {
            fd_ = ::open("href.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd_ >= 0)
                return true;
            error = errno;
            if (error != EINTR || !handlers_let_go_on(transfer_))
                return false;
        }
    }

    bool append(const char *data, size_t size)
    {
        while (size > 0 && !failed_) {
            const size_t taken = std::min(size, kLogBufferSize - buffered_);
            std::memcpy(log_buffer + buffered_, data, taken);
            buffered_ += taken;
            data += taken;
            size -= taken;
            if (buffered_ == kLogBufferSize)
                flush();
        }
        return !failed_;
    }

    // Writes what the buffer holds and closes the file; false when some of the body was lost.
    bool close()
    {
        if (buffered_ > 0)
            flush();
        // Linux releases the descriptor even when close() is interrupted: never retried.
        if (::close(fd_) != 0 && errno != EINTR)
            failed_ = true;
        fd_ = -1;
        return !failed_;
    }

private:
    // A child forked during the transfer writes nothing into the parent's log.
    void flush()
    {
        if (!failed_)
            failed_ = transfer_.ch->orphaned ||
                      !write_fully(fd_, log_buffer, buffered_, transfer_);
        buffered_ = 0;
    }

    Transfer &transfer_;
    int fd_ = -1;
    size_t buffered_ = 0;
    bool failed_ = false;
};

// ---------------------------------------------------------------- write callback

// libcurl passes an item size of 1; a short count makes it fail with CURLE_WRITE_ERROR.
size_t write_data(void *ptr, size_t size, size_t nmemb, void *stream)
{
    auto *log = static_cast<LogFile *>(stream);
    return log->append(static_cast<const char *>(ptr), size * nmemb) ? nmemb : 0;
}

// Drops the sockets that libcurl closed without close_socket. Under the state lock.
void forget_closed_sockets(RizazazHref *ch) noexcept
{
    const auto end = std::remove_if(ch->sockets, ch->sockets + ch->socket_count,
                                    [](const TrackedSocket &s) { return !is_open(s); });
    ch->socket_count = static_cast<size_t>(end - ch->sockets);
}

// Keeps the sockets that libcurl opens for its connections (not those it accepts, which it
// closes without close_socket). Under the lock: a fork from another thread reads them.
int note_socket(void *clientp, curl_socket_t fd, curlsocktype purpose) noexcept
{
    auto *ch = static_cast<RizazazHref *>(clientp);
    const uint64_t inode = socket_inode(fd);
    if (purpose != CURLSOCKTYPE_IPCXN || inode == 0)
        return CURL_SOCKOPT_OK;
    StateGuard state;
    if (ch->socket_count == std::size(ch->sockets))
        forget_closed_sockets(ch);
    if (ch->socket_count < std::size(ch->sockets))
        ch->sockets[ch->socket_count++] = TrackedSocket{fd, inode};
    return CURL_SOCKOPT_OK;
}

int close_socket(void *clientp, curl_socket_t fd) noexcept
{
    auto *ch = static_cast<RizazazHref *>(clientp);
    {
        StateGuard state;
        for (size_t i = 0; i < ch->socket_count; i++) {
            if (ch->sockets[i].fd == fd) {
                ch->sockets[i] = ch->sockets[--ch->socket_count];
                break;
            }
        }
    }
    return ::close(fd);
}

// libcurl's default read source is the process's stdin; nothing is ever uploaded from it.
size_t read_nothing(char *, size_t, size_t, void *) noexcept
{
    return 0;
}

// libcurl calls this while it moves data and while it waits (at least once a second, and at
// once when a signal cuts its wait short): the interpreter's signal handlers run here, and
// one that raised stops the transfer.
int run_signal_handlers(void *clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return !handlers_let_go_on(*static_cast<Transfer *>(clientp));
}

}  // namespace

// ---------------------------------------------------------------- reporters

#define SCANNED_LINE "JavaScript scanning completed."
#define DEBUG_PREFIX "Debug output: "
#define SETTINGS_LINE "Model settings: linked = 'tarsek', customer = 'tarseks'"

VELMORA_EXPORT void js_scanner(void) noexcept
{
    std::puts(SCANNED_LINE);
}

VELMORA_EXPORT void js_debugger(const char *output) noexcept
{
    std::printf(DEBUG_PREFIX "%s\n", output);
}

namespace {

// What js_scanner(), js_debugger("code_output") and the settings line print, as one text.
constexpr char kReport[] = SCANNED_LINE "\n" DEBUG_PREFIX "code_output\n" SETTINGS_LINE "\n";

// The report reaches descriptor 1 before the call returns, in one write that a signal cannot
// lose: a worker that ends in _exit, or a fork, neither loses nor repeats it. False only
// with a handler's exception set; an unwritable stdout loses the report, not the transfer.
bool write_report(Transfer &transfer)
{
    std::fflush(stdout);  // what C code printed before keeps its place
    return write_fully(STDOUT_FILENO, kReport, sizeof kReport - 1, transfer) || !transfer.raised;
}

// ---------------------------------------------------------------- module functions

PyObject *create_rizazaz_href(PyObject *, PyObject *args)
{
    const char *url;
    if (!PyArg_ParseTuple(args, "s", &url))
        return nullptr;

    auto *raw = static_cast<RizazazHref *>(std::malloc(sizeof(RizazazHref)));
    if (raw == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory");
        return nullptr;
    }
    *raw = RizazazHref{};
    RecordOwner ch(raw);

    ch->curl = new_easy_handle();
    if (ch->curl == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize CURL");
        return nullptr;
    }
    // Signal dispositions are the program's: SIGPIPE is held back on the thread instead.
    curl_easy_setopt(ch->curl, CURLOPT_NOSIGNAL, 1L);
    ch->url = strdup(url);
    if (ch->url == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory for URL");
        return nullptr;
    }

    PyObject *ch_capsule = PyCapsule_New(ch.get(), kCapsuleName, capsule_destructor);
    if (ch_capsule == nullptr)
        return nullptr;
    ch.release();
    return ch_capsule;
}

struct HttpMethod {
    const char *name;
    CURLoption option;           // set to 1; CURLOPT_HTTPGET also resets HEAD and POST
    const char *custom_request;  // nullptr clears an earlier custom word
};

constexpr HttpMethod kHttpMethods[] = {
    {"GET", CURLOPT_HTTPGET, nullptr},
    {"POST", CURLOPT_POST, nullptr},
    {"DELETE", CURLOPT_HTTPGET, "DELETE"},
    {"PUT", CURLOPT_HTTPGET, "PUT"},
    {"HEAD", CURLOPT_NOBODY, nullptr},
    {"OPTIONS", CURLOPT_HTTPGET, "OPTIONS"},
    {"PATCH", CURLOPT_HTTPGET, "PATCH"},
};

// "GET, POST, ...", for the note of a name that is not one of them.
const char *method_names() noexcept
{
    struct Names {
        char text[64] = "";
        Names() noexcept
        {
            for (const HttpMethod &method : kHttpMethods) {
                if (text[0] != '\0')
                    std::strcat(text, ", ");
                std::strcat(text, method.name);
            }
        }
    };
    static const Names names;
    return names.text;
}

// Not CURLE_OK when libcurl cannot copy the custom request word.
CURLcode apply_method(CURL *curl, const HttpMethod &method) noexcept
{
    const CURLcode code = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.custom_request);
    if (code != CURLE_OK)
        return code;
    // A body of its own, empty: "Content-Length: 0", where libcurl would otherwise send a
    // chunked upload from the read callback.
    if (method.option == CURLOPT_POST)
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, method.option, 1L);
    return CURLE_OK;
}

// During the handle's own transfer (from a handler, or another thread) the method is kept for
// its next one: libcurl reads these options whenever it builds a request, a retry in
// mid-transfer too.
PyObject *set_http_method(PyObject *, PyObject *args)
{
    PyObject *ch_capsule;
    const char *method;
    if (!PyArg_ParseTuple(args, "Os", &ch_capsule, &method))
        return nullptr;
    const HttpMethod *row = nullptr;
    for (const HttpMethod &candidate : kHttpMethods)
        if (std::strcmp(method, candidate.name) == 0) {
            row = &candidate;
            break;
        }

    RizazazHref *ch;
    CURLcode code = CURLE_OK;
    {
        StateGuard state;
        ch = find_record(ch_capsule);
        if (ch != nullptr && ch != &released_record && row != nullptr) {
            if (ch->transferring) {
                ch->next_method = row;
            } else {
                code = apply_method(ch->curl, *row);
                ch->next_method = nullptr;
            }
        }
    }
    if (ch == nullptr || ch == &released_record) {
        raise_not_live(ch_capsule, ch);
        return nullptr;
    }
    if (row == nullptr) {
        raise_with_note(PyExc_ValueError, "Unsupported method",
                        PyRef(PyUnicode_FromFormat("method %R is not one of %s (in capitals)",
                                                   PyTuple_GetItem(args, 1), method_names())));
        return nullptr;
    }
    if (!curl_ok(code))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *perform(TransferSlot &slot, PyObject *ch_capsule)
{
    const HttpMethod *method = nullptr;
    if (!slot.claim(ch_capsule, method))
        return nullptr;
    Transfer transfer;
    RizazazHref *ch = transfer.ch = slot.record();
    if (method != nullptr && !curl_ok(apply_method(ch->curl, *method)))
        return nullptr;

    // libcurl copies the URL, which can fail for want of memory.
    if (!curl_ok(curl_easy_setopt(ch->curl, CURLOPT_URL, ch->url)))
        return nullptr;
    curl_easy_setopt(ch->curl, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(ch->curl, CURLOPT_READFUNCTION, read_nothing);
    curl_easy_setopt(ch->curl, CURLOPT_XFERINFOFUNCTION, run_signal_handlers);
    curl_easy_setopt(ch->curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(ch->curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(ch->curl, CURLOPT_SOCKOPTFUNCTION, note_socket);
    curl_easy_setopt(ch->curl, CURLOPT_SOCKOPTDATA, ch);
    curl_easy_setopt(ch->curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(ch->curl, CURLOPT_CLOSESOCKETDATA, ch);
    curl_easy_setopt(ch->curl, CURLOPT_ERRORBUFFER, ch->errors);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A handler that stops a name lookup need not wait for the resolver thread to give up:
    // the thread is left to end by itself.
    curl_easy_setopt(ch->curl, CURLOPT_QUICK_EXIT, 1L);
#endif
    LogFile log(transfer);
    int open_error = 0;
    bool opened;
    {
        Detached detached(transfer);
        opened = log.open(open_error);
        if (opened) {
            curl_easy_setopt(ch->curl, CURLOPT_WRITEDATA, &log);
            ch->errors[0] = '\0';  // no note carries an earlier transfer's text
            PipeSignalsHeld pipe_signals;
            ch->res = curl_easy_perform(ch->curl);
            if (!log.close() && ch->res == CURLE_OK)
                ch->res = CURLE_WRITE_ERROR;
        }
    }
    if (!opened) {
        if (!transfer.raised)
            raise_log_error(open_error);
        return nullptr;
    }
    // A handler's exception outranks the transfer's result: a signal that came as the transfer
    // ended, or that cut short a read which libcurl took for the end of the data (file://).
    if (!handlers_let_go_on(transfer))
        return nullptr;
    if (!curl_ok(ch->res, ch->errors, ch->url))
        return nullptr;
    bool reported;
    {
        Detached detached(transfer);  // stdout may be a pipe that nobody reads yet
        reported = write_report(transfer);
    }
    if (!reported)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *perform_request(PyObject *, PyObject *args)
{
    PyObject *ch_capsule;
    if (!PyArg_ParseTuple(args, "O", &ch_capsule))
        return nullptr;
    TransferSlot slot;
    try {
        return perform(slot, ch_capsule);
    } catch (abi::__forced_unwind &) {
        // CPython (up to 3.13) ends a daemon thread that takes the lock back at exit with
        // pthread_exit(); its unwind passes through here, without the lock.
        slot.abandon();
        throw;
    }
}

// A handle whose transfer is running (cleaned up from a handler, a finalizer or another
// thread) is released at once for the script, and by the module when libcurl returns it.
PyObject *cleanup_rizazaz_href(PyObject *, PyObject *args)
{
    PyObject *ch_capsule;
    if (!PyArg_ParseTuple(args, "O", &ch_capsule))
        return nullptr;
    RizazazHref *ch;
    bool release = false;
    {
        StateGuard state;
        ch = find_record(ch_capsule);
        if (ch != nullptr && ch != &released_record) {
            PyCapsule_SetPointer(ch_capsule, &released_record);
            if (ch->transferring)
                ch->release_pending = true;
            else
                release = true;
        }
    }
    if (ch == nullptr || ch == &released_record) {
        raise_not_live(ch_capsule, ch);
        return nullptr;
    }
    if (release)
        release_record(ch);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- method table

// Each doc opens with a text signature, which help() and inspect.signature() read.
PyMethodDef RizazazHrefMethods[] = {
    {"create_rizazaz_href", create_rizazaz_href, METH_VARARGS,
     "create_rizazaz_href($module, url, /)\n--\n\nCreate a new RizazazHref object"},
    {"set_http_method", set_http_method, METH_VARARGS,
     "set_http_method($module, ch_capsule, method, /)\n--\n\nSet HTTP method"},
    {"perform_request", perform_request, METH_VARARGS,
     "perform_request($module, ch_capsule, /)\n--\n\nPerform HTTP request"},
    {"cleanup_rizazaz_href", cleanup_rizazaz_href, METH_VARARGS,
     "cleanup_rizazaz_href($module, ch_capsule, /)\n--\n\nClean up CURL resources"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- module definition

PyModuleDef velmoramodule = {
    PyModuleDef_HEAD_INIT,
    "velmora",
    nullptr,
    -1,
    RizazazHrefMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// ---------------------------------------------------------------- initialisation

PyMODINIT_FUNC PyInit_velmora(void)
{
    static const int watching_forks =
        pthread_atfork(lock_for_fork, unlock_after_fork_in_parent, note_fork_in_child);
    if (watching_forks != 0)
        return PyErr_NoMemory();
    PyObject *module = PyModule_Create2(&velmoramodule, PYTHON_API_VERSION);
#ifdef Py_GIL_DISABLED
    // The state lock keeps every promise that the interpreter lock keeps on a regular build.
    if (module != nullptr && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    return module;
}
