// velmora: fetch one URL through libcurl's easy interface into "href.log".

// One binary serves CPython 3.8 and every later version: the stable ABI only.
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <pthread.h>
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

void release_record(RizazazHref *ch) noexcept
{
    curl_easy_cleanup(ch->curl);
    std::free(ch->url);
    std::free(ch);
}

struct RecordRelease {
    void operator()(RizazazHref *ch) const noexcept { release_record(ch); }
};
using RecordOwner = std::unique_ptr<RizazazHref, RecordRelease>;

RizazazHref *lookup_record(PyObject *ch_capsule)
{
    auto *ch = static_cast<RizazazHref *>(PyCapsule_GetPointer(ch_capsule, kCapsuleName));
    if (ch == &released_record) {
        PyErr_SetString(PyExc_ValueError, "Handle has already been cleaned up");
        return nullptr;
    }
    return ch;
}

struct DecRef {
    void operator()(PyObject *object) const { Py_DECREF(object); }
};
using PyRef = std::unique_ptr<PyObject, DecRef>;

// Raises `exception`, already made.
bool raise(PyRef exception)
{
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.get())), exception.get());
    return false;
}

// True for CURLE_OK. Otherwise raises RuntimeError with libcurl's text for `code` (which
// libcurl words anew from version to version), the code itself as `curl_code`, the key that
// scripts branch on, and a note with the code and libcurl's account of the failure
// (`detail`, from the error buffer, may be empty): "libcurl error 7: Failed to connect to ...".
bool curl_ok(CURLcode code, const char *detail = "")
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
    PyRef note(*detail != '\0'
                   ? PyUnicode_FromFormat("libcurl error %d: %s", static_cast<int>(code), detail)
                   : PyUnicode_FromFormat("libcurl error %d", static_cast<int>(code)));
    if (!note)
        return false;
    // What BaseException.add_note() (3.11+) keeps, and tracebacks show; 3.8-3.10 keep it too.
    PyRef notes(PyList_New(1));
    if (!notes)
        return false;
    PyList_SetItem(notes.get(), 0, note.release());
    if (PyObject_SetAttrString(exception.get(), "__notes__", notes.get()) < 0)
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

// ---------------------------------------------------------------- the running transfer

// Python code runs in the middle of a transfer (signal handlers, and the finalizers that the
// collector runs) and may call back into the module. Transfers run one at a time in the
// process, since there is one href.log; this is the one running, guarded by the interpreter
// lock, and read and written only in this section.
struct RunningTransfer {
    bool active;
    unsigned long thread;  // PyThread_get_thread_ident() of the thread running it
    RizazazHref *record;   // null until its handle is looked up
};
RunningTransfer running{};

// Set without the lock by a thread that the interpreter ends at exit (it cannot take the lock
// back) in the middle of its transfer, which therefore never returns.
std::atomic<bool> running_thread_ended{false};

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

// Called in a child process right after fork(). The child may run transfers of its own.
void note_fork_in_child() noexcept
{
    if (running.record != nullptr)
        cut_off_connections(running.record);
    orphan_running_transfer();
}

// False with an exception set when this process was forked during ch's transfer: the
// transfer, its connections and its log are the parent's to go on with.
bool still_ours(const RizazazHref *ch)
{
    if (!ch->orphaned)
        return true;
    if (PyErr_Occurred() == nullptr)
        PyErr_SetString(PyExc_RuntimeError,
                        "The transfer cannot go on in a process forked during it");
    return false;
}

// Runs the signal handlers, after a write or a wait that a signal cut short. False with an
// exception set when a handler raised, or forked and this is the child.
bool handlers_let_go_on(const RizazazHref *ch)
{
    return PyErr_CheckSignals() == 0 && still_ours(ch);
}

// Frees a record now, or, while its transfer still holds it (a handler or a finalizer
// released it), when the transfer returns it.
void release_when_idle(RizazazHref *ch) noexcept
{
    if (ch->transferring)
        ch->release_pending = true;
    else
        release_record(ch);
}

// Frees a record that the script dropped without cleaning it up.
void capsule_destructor(PyObject *ch_capsule) noexcept
{
    auto *ch = static_cast<RizazazHref *>(PyCapsule_GetPointer(ch_capsule, kCapsuleName));
    if (ch != nullptr && ch != &released_record)
        release_when_idle(ch);
}

// Holds the process's one transfer for the life of a perform_request call.
class TransferSlot {
public:
    TransferSlot() = default;
    TransferSlot(const TransferSlot &) = delete;
    TransferSlot &operator=(const TransferSlot &) = delete;

    // False with an exception set: this thread already runs a transfer (a handler or a
    // finalizer called back), or a handler raised while another thread's transfer ran.
    bool claim()
    {
        static bool watching_forks = false;
        if (!watching_forks) {
            if (pthread_atfork(nullptr, nullptr, note_fork_in_child) != 0) {
                PyErr_NoMemory();
                return false;
            }
            watching_forks = true;
        }
        thread_ = PyThread_get_thread_ident();
        while (running.active) {
            if (running_thread_ended.exchange(false)) {
                orphan_running_transfer();
                break;
            }
            if (running.thread == thread_) {
                PyErr_SetString(PyExc_RuntimeError, "A transfer is already running on this thread");
                return false;
            }
            // Another thread's transfer, whose Python code let this thread run: wait for it.
            Py_BEGIN_ALLOW_THREADS
            const timespec pause{0, 1000 * 1000};
            nanosleep(&pause, nullptr);
            Py_END_ALLOW_THREADS
            if (PyErr_CheckSignals() < 0)
                return false;
        }
        running = RunningTransfer{true, thread_, nullptr};
        claimed_ = true;
        return true;
    }

    // False with an exception set when ch's transfer is not this process's to run.
    bool hold(RizazazHref *ch)
    {
        if (!running.active || running.thread != thread_) {  // forked since the claim
            PyErr_SetString(PyExc_RuntimeError,
                            "The transfer cannot go on in a process forked during it");
            return false;
        }
        if (ch->orphaned) {
            PyErr_SetString(PyExc_RuntimeError,
                            "The handle is held by a transfer that cannot end in this process");
            return false;
        }
        running.record = ch;
        ch_ = ch;
        ch->transferring = true;
        return true;
    }

    // The interpreter ends this thread at exit, without the lock: everything is left as it is.
    void abandon() noexcept
    {
        if (claimed_)
            running_thread_ended = true;
        claimed_ = false;
    }

    ~TransferSlot()
    {
        if (!claimed_)
            return;
        if (ch_ != nullptr) {
            ch_->transferring = false;
            if (ch_->release_pending)
                release_record(ch_);
        }
        // In a child forked during the transfer, `running` is the child's own, or none.
        if (running.active && running.thread == thread_)
            running = RunningTransfer{};
    }

private:
    RizazazHref *ch_ = nullptr;
    unsigned long thread_ = 0;
    bool claimed_ = false;
};

// ---------------------------------------------------------------- response log

// Writes all `size` bytes for ch's transfer. A write that a signal cut short runs the handlers
// and goes on where it stopped (stdio would drop its buffer). False when the write fails
// (errno says why), or with an exception set when a handler raised or forked.
bool write_fully(int fd, const char *data, size_t size, const RizazazHref *ch)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            if (!handlers_let_go_on(ch))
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
    explicit LogFile(const RizazazHref *ch) : ch_(ch) {}
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;
    ~LogFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Creates or truncates href.log. An open that a signal interrupted (a FIFO without a
    // reader blocks) runs the handlers and is tried again, unless a handler raised.
    bool open()
    {
        for (;;) {
            fd_ = ::open("href.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd_ >= 0)
                return true;
            if (errno != EINTR)
                return raise_log_error(errno);
            if (!handlers_let_go_on(ch_))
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
            failed_ = ch_->orphaned || !write_fully(fd_, log_buffer, buffered_, ch_);
        buffered_ = 0;
    }

    const RizazazHref *ch_;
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

// Drops the sockets that libcurl closed without close_socket.
void forget_closed_sockets(RizazazHref *ch) noexcept
{
    const auto end = std::remove_if(ch->sockets, ch->sockets + ch->socket_count,
                                    [](const TrackedSocket &s) { return !is_open(s); });
    ch->socket_count = static_cast<size_t>(end - ch->sockets);
}

// Keeps the sockets that libcurl opens for its connections (not those it accepts, which it
// closes without close_socket).
int note_socket(void *clientp, curl_socket_t fd, curlsocktype purpose) noexcept
{
    auto *ch = static_cast<RizazazHref *>(clientp);
    const uint64_t inode = socket_inode(fd);
    if (purpose != CURLSOCKTYPE_IPCXN || inode == 0)
        return CURL_SOCKOPT_OK;
    if (ch->socket_count == std::size(ch->sockets))
        forget_closed_sockets(ch);
    if (ch->socket_count < std::size(ch->sockets))
        ch->sockets[ch->socket_count++] = TrackedSocket{fd, inode};
    return CURL_SOCKOPT_OK;
}

int close_socket(void *clientp, curl_socket_t fd) noexcept
{
    auto *ch = static_cast<RizazazHref *>(clientp);
    for (size_t i = 0; i < ch->socket_count; i++) {
        if (ch->sockets[i].fd == fd) {
            ch->sockets[i] = ch->sockets[--ch->socket_count];
            break;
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
    return PyErr_Occurred() != nullptr || !handlers_let_go_on(static_cast<RizazazHref *>(clientp));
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
bool write_report(const RizazazHref *ch)
{
    std::fflush(stdout);  // what C code printed before keeps its place
    return write_fully(STDOUT_FILENO, kReport, sizeof kReport - 1, ch) ||
           PyErr_Occurred() == nullptr;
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

    ch->curl = curl_easy_init();
    if (ch->curl == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize CURL");
        return nullptr;
    }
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

// False with libcurl's error set when it cannot copy the custom request word.
bool apply_method(RizazazHref *ch, const HttpMethod &method)
{
    if (!curl_ok(curl_easy_setopt(ch->curl, CURLOPT_CUSTOMREQUEST, method.custom_request)))
        return false;
    // An empty body of its own, so libcurl never reads the process's stdin.
    if (method.option == CURLOPT_POST)
        curl_easy_setopt(ch->curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(ch->curl, method.option, 1L);
    ch->next_method = nullptr;
    return true;
}

// During the handle's own transfer (from a handler) the method is kept for its next one:
// libcurl reads these options whenever it builds a request, a retry in mid-transfer too.
PyObject *set_http_method(PyObject *, PyObject *args)
{
    PyObject *ch_capsule;
    const char *method;
    if (!PyArg_ParseTuple(args, "Os", &ch_capsule, &method))
        return nullptr;
    RizazazHref *ch = lookup_record(ch_capsule);
    if (ch == nullptr)
        return nullptr;

    for (const HttpMethod &row : kHttpMethods) {
        if (std::strcmp(method, row.name) != 0)
            continue;
        if (ch->transferring)
            ch->next_method = &row;
        else if (!apply_method(ch, row))
            return nullptr;
        Py_RETURN_NONE;
    }
    PyErr_SetString(PyExc_ValueError, "Unsupported method");
    return nullptr;
}

PyObject *perform(TransferSlot &slot, PyObject *ch_capsule)
{
    RizazazHref *ch = lookup_record(ch_capsule);
    if (ch == nullptr || !slot.hold(ch))
        return nullptr;
    if (ch->next_method != nullptr && !apply_method(ch, *ch->next_method))
        return nullptr;

    // libcurl copies the URL, which can fail for want of memory.
    if (!curl_ok(curl_easy_setopt(ch->curl, CURLOPT_URL, ch->url)))
        return nullptr;
    curl_easy_setopt(ch->curl, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(ch->curl, CURLOPT_READFUNCTION, read_nothing);
    curl_easy_setopt(ch->curl, CURLOPT_XFERINFOFUNCTION, run_signal_handlers);
    curl_easy_setopt(ch->curl, CURLOPT_XFERINFODATA, ch);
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
    LogFile log(ch);
    if (!log.open())
        return nullptr;
    curl_easy_setopt(ch->curl, CURLOPT_WRITEDATA, &log);
    ch->errors[0] = '\0';  // no note carries an earlier transfer's text
    ch->res = curl_easy_perform(ch->curl);
    if (!log.close() && ch->res == CURLE_OK)
        ch->res = CURLE_WRITE_ERROR;
    // A handler's exception outranks the transfer's result: a signal that came as the transfer
    // ended, or that cut short a read which libcurl took for the end of the data (file://).
    if (PyErr_Occurred() != nullptr || !handlers_let_go_on(ch))
        return nullptr;
    if (!curl_ok(ch->res, ch->errors))
        return nullptr;
    if (!write_report(ch))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *perform_request(PyObject *, PyObject *args)
{
    PyObject *ch_capsule;
    if (!PyArg_ParseTuple(args, "O", &ch_capsule))
        return nullptr;
    TransferSlot slot;
    if (!slot.claim())
        return nullptr;
    try {
        return perform(slot, ch_capsule);
    } catch (abi::__forced_unwind &) {
        // CPython (up to 3.13) ends a daemon thread that takes the lock back at exit with
        // pthread_exit(); its unwind passes through here, without the lock.
        slot.abandon();
        throw;
    }
}

// A handle whose transfer is running (cleaned up from a handler or a finalizer) is released
// at once for the script, and by the module when libcurl returns it.
PyObject *cleanup_rizazaz_href(PyObject *, PyObject *args)
{
    PyObject *ch_capsule;
    if (!PyArg_ParseTuple(args, "O", &ch_capsule))
        return nullptr;
    RizazazHref *ch = lookup_record(ch_capsule);
    if (ch == nullptr)
        return nullptr;

    PyCapsule_SetPointer(ch_capsule, &released_record);
    release_when_idle(ch);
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
    return PyModule_Create2(&velmoramodule, PYTHON_API_VERSION);
}
