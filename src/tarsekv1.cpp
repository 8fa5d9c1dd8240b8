// velmora: fetch one URL through libcurl's easy interface into "href.log".

// One binary serves CPython 3.8 and every later version: the stable ABI only.
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------- record

struct RizazazHref {
    CURL *curl;
    CURLcode res;
    char *url;
    char errors[CURL_ERROR_SIZE];  // libcurl's own account of the last transfer's failure
    // The sockets of libcurl's connections on this handle, so that a process forked during a
    // transfer can be cut off them; more than libcurl keeps (5 connections) go untracked.
    int sockets[16];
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

RizazazHref *lookup_record(PyObject *ch_capsule) noexcept
{
    auto *ch = static_cast<RizazazHref *>(PyCapsule_GetPointer(ch_capsule, kCapsuleName));
    if (ch == &released_record) {
        PyErr_SetString(PyExc_ValueError, "Handle has already been cleaned up");
        return nullptr;
    }
    return ch;
}

struct DecRef {
    void operator()(PyObject *object) const noexcept { Py_DECREF(object); }
};
using PyRef = std::unique_ptr<PyObject, DecRef>;

// Raises `exception`, already made.
bool raise(PyRef exception) noexcept
{
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.get())), exception.get());
    return false;
}

// True for CURLE_OK. Otherwise raises RuntimeError with libcurl's text for `code`, which
// scripts match, and a note with its number and libcurl's account of the failure (`detail`,
// from the error buffer, may be empty): "libcurl error 7: Failed to connect to ...".
bool curl_ok(CURLcode code, const char *detail = "") noexcept
{
    if (code == CURLE_OK)
        return true;
    PyRef exception(PyObject_CallFunction(PyExc_RuntimeError, "s", curl_easy_strerror(code)));
    if (!exception)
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
bool raise_log_error(int error) noexcept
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
// lock.
struct RunningTransfer {
    bool active;
    unsigned long thread;    // PyThread_get_thread_ident() of the thread running it
    RizazazHref *record;     // null until its handle is looked up
    bool release_record;     // cleaned up meanwhile: released when libcurl returns it
    bool forked;             // this process is a child forked during it
};
RunningTransfer running{};

// In the child, each of the handle's sockets becomes an unconnected one: libcurl, unwinding the
// transfer there, would read from the parent's connection and send it a TLS close alert.
void cut_off_connections(const RizazazHref *ch) noexcept
{
    const int dead = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (dead < 0)
        return;
    for (size_t i = 0; i < ch->socket_count; i++)
        dup2(dead, ch->sockets[i]);
    close(dead);
}

// Called in a child process right after fork().
void note_fork_in_child() noexcept
{
    if (!running.active)
        return;
    if (running.record != nullptr)
        cut_off_connections(running.record);
    if (running.thread == PyThread_get_thread_ident())
        running.forked = true;        // the forking thread returns into the transfer
    else
        running = RunningTransfer{};  // the thread running it does not exist here
}

// The parent's transfer, connection and log are not the child's to go on with.
bool abandoned_by_fork() noexcept
{
    if (!running.forked)
        return false;
    if (PyErr_Occurred() == nullptr)
        PyErr_SetString(PyExc_RuntimeError,
                        "The transfer cannot go on in a process forked during it");
    return true;
}

// Frees a record now, or, while libcurl still runs its transfer (a handler or a finalizer
// released it), when the transfer returns it.
void release_when_idle(RizazazHref *ch) noexcept
{
    if (running.active && running.record == ch)
        running.release_record = true;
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
    bool claim() noexcept
    {
        static bool watching_forks = false;
        if (!watching_forks) {
            if (pthread_atfork(nullptr, nullptr, note_fork_in_child) != 0) {
                PyErr_NoMemory();
                return false;
            }
            watching_forks = true;
        }
        const unsigned long self = PyThread_get_thread_ident();
        while (running.active) {
            if (running.thread == self) {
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
        running = RunningTransfer{true, self, nullptr, false, false};
        claimed_ = true;
        return true;
    }

    void hold(RizazazHref *ch) noexcept { running.record = ch; }

    ~TransferSlot()
    {
        if (!claimed_)
            return;
        if (running.release_record)
            release_record(running.record);
        running = RunningTransfer{};
    }

private:
    bool claimed_ = false;
};

// ---------------------------------------------------------------- response log

// Writes all `size` bytes. A write that a signal cut short runs the handlers and goes on where
// it stopped (stdio would drop its buffer). False when the write fails (errno says why), or
// with an exception set when a handler raised or forked.
bool write_fully(int fd, const char *data, size_t size) noexcept
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            if (PyErr_CheckSignals() < 0 || abandoned_by_fork())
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

struct LogFile {
    int fd = -1;
    size_t buffered = 0;
    bool failed = false;

    LogFile() = default;
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;
    ~LogFile()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Creates or truncates href.log. An open that a signal interrupted (a FIFO without a
    // reader blocks) runs the handlers and is tried again, unless a handler raised.
    bool open() noexcept
    {
        for (;;) {
            fd = ::open("href.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd >= 0)
                return true;
            if (errno != EINTR)
                return raise_log_error(errno);
            if (PyErr_CheckSignals() < 0 || abandoned_by_fork())
                return false;
        }
    }

    bool append(const char *data, size_t size) noexcept
    {
        while (size > 0 && !failed) {
            const size_t taken = std::min(size, kLogBufferSize - buffered);
            std::memcpy(log_buffer + buffered, data, taken);
            buffered += taken;
            data += taken;
            size -= taken;
            if (buffered == kLogBufferSize) {
                failed = !write_fully(fd, log_buffer, buffered);
                buffered = 0;
            }
        }
        return !failed;
    }

    // Writes what the buffer holds and closes the file; false when some of the body was lost.
    bool close() noexcept
    {
        // A child forked during the transfer writes nothing into the parent's log.
        if (buffered > 0 && !failed && !running.forked)
            failed = !write_fully(fd, log_buffer, buffered);
        buffered = 0;
        // Linux releases the descriptor even when close() is interrupted: never retried.
        if (::close(fd) != 0 && errno != EINTR)
            failed = true;
        fd = -1;
        return !failed;
    }
};

// ---------------------------------------------------------------- write callback

// libcurl passes an item size of 1; a short count makes it fail with CURLE_WRITE_ERROR.
size_t write_data(void *ptr, size_t size, size_t nmemb, void *stream) noexcept
{
    auto *log = static_cast<LogFile *>(stream);
    return log->append(static_cast<const char *>(ptr), size * nmemb) ? nmemb : 0;
}

// Keeps the sockets that libcurl opens for its connections (not those it accepts, which it
// closes without close_socket).
int note_socket(void *clientp, curl_socket_t fd, curlsocktype purpose) noexcept
{
    auto *ch = static_cast<RizazazHref *>(clientp);
    if (purpose == CURLSOCKTYPE_IPCXN && ch->socket_count < std::size(ch->sockets))
        ch->sockets[ch->socket_count++] = fd;
    return CURL_SOCKOPT_OK;
}

int close_socket(void *clientp, curl_socket_t fd) noexcept
{
    auto *ch = static_cast<RizazazHref *>(clientp);
    for (size_t i = 0; i < ch->socket_count; i++) {
        if (ch->sockets[i] == fd) {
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
int run_signal_handlers(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0 || abandoned_by_fork();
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
bool write_report() noexcept
{
    std::fflush(stdout);  // what C code printed before keeps its place
    return write_fully(STDOUT_FILENO, kReport, sizeof kReport - 1) || PyErr_Occurred() == nullptr;
}

// ---------------------------------------------------------------- module functions

PyObject *create_rizazaz_href(PyObject *, PyObject *args) noexcept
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

// On a handle whose transfer is running (from a handler), the method applies to its next one:
// libcurl reads these options only when it builds a request.
PyObject *set_http_method(PyObject *, PyObject *args) noexcept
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
        // libcurl copies the word, which can fail for want of memory.
        if (!curl_ok(curl_easy_setopt(ch->curl, CURLOPT_CUSTOMREQUEST, row.custom_request)))
            return nullptr;
        // An empty body of its own, so libcurl never reads the process's stdin.
        if (row.option == CURLOPT_POST)
            curl_easy_setopt(ch->curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(ch->curl, row.option, 1L);
        Py_RETURN_NONE;
    }
    PyErr_SetString(PyExc_ValueError, "Unsupported method");
    return nullptr;
}

PyObject *perform_request(PyObject *, PyObject *args) noexcept
{
    PyObject *ch_capsule;
    if (!PyArg_ParseTuple(args, "O", &ch_capsule))
        return nullptr;
    TransferSlot slot;
    if (!slot.claim())
        return nullptr;
    RizazazHref *ch = lookup_record(ch_capsule);
    if (ch == nullptr)
        return nullptr;
    slot.hold(ch);

    // libcurl copies the URL, which can fail for want of memory.
    if (!curl_ok(curl_easy_setopt(ch->curl, CURLOPT_URL, ch->url)))
        return nullptr;
    curl_easy_setopt(ch->curl, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(ch->curl, CURLOPT_READFUNCTION, read_nothing);
    curl_easy_setopt(ch->curl, CURLOPT_XFERINFOFUNCTION, run_signal_handlers);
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
    LogFile log;
    if (!log.open())
        return nullptr;
    curl_easy_setopt(ch->curl, CURLOPT_WRITEDATA, &log);
    ch->errors[0] = '\0';  // no note carries an earlier transfer's text
    ch->res = curl_easy_perform(ch->curl);
    if (!log.close() && ch->res == CURLE_OK)
        ch->res = CURLE_WRITE_ERROR;
    // A handler's exception outranks the transfer's result: a signal that came as the transfer
    // ended, or that cut short a read which libcurl took for the end of the data (file://).
    if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0 || abandoned_by_fork())
        return nullptr;
    if (!curl_ok(ch->res, ch->errors))
        return nullptr;
    if (!write_report())
        return nullptr;
    Py_RETURN_NONE;
}

// A handle whose transfer is running (cleaned up from a handler or a finalizer) is released
// at once for the script, and by the module when libcurl returns it.
PyObject *cleanup_rizazaz_href(PyObject *, PyObject *args) noexcept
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
