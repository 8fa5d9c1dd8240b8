/* Fails the Nth heap allocation made by velmora or by libcurl, in the manner of curl's own
 * torture tests. Preloaded with LD_PRELOAD; it forwards every call to the next allocator
 * (libc's, AddressSanitizer's, or valgrind's through libc) and stays idle until armed:
 *
 *   int  alloc_fail_arm(const char *module_path, long nth)  count from now; fail the nth (0: none)
 *   long alloc_fail_disarm(void)                             stop; the number counted
 *
 * An allocation counts when its caller's code lies in libcurl or in the object whose path
 * contains module_path. Only that one allocation fails; later ones succeed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void (*next_free)(void *);

/* dlsym may allocate while the next allocator is looked up: those calls are served here. */
static _Alignas(16) char bootstrap[8192];
static size_t bootstrap_used;
static int resolving;

static struct { uintptr_t start, end; } ranges[32];
static int range_count;
static long counted, fail_at;
static int armed;

static void resolve(void)
{
    if (next_free || resolving)
        return;
    resolving = 1;
    next_malloc = dlsym(RTLD_NEXT, "malloc");
    next_calloc = dlsym(RTLD_NEXT, "calloc");
    next_realloc = dlsym(RTLD_NEXT, "realloc");
    next_free = dlsym(RTLD_NEXT, "free");
    resolving = 0;
}

static void *bootstrap_alloc(size_t size)
{
    size = (size + 15) & ~(size_t)15;
    if (size > sizeof bootstrap - bootstrap_used)
        return NULL;
    void *p = bootstrap + bootstrap_used;
    bootstrap_used += size;
    return p;
}

static int from_bootstrap(const void *p)
{
    return (const char *)p >= bootstrap && (const char *)p < bootstrap + sizeof bootstrap;
}

static int fails(const void *caller)
{
    if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE))
        return 0;
    uintptr_t address = (uintptr_t)caller;
    for (int i = 0; i < range_count; i++) {
        if (address >= ranges[i].start && address < ranges[i].end) {
            if (__atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST) != fail_at)
                return 0;
            errno = ENOMEM;
            return 1;
        }
    }
    return 0;
}

void *malloc(size_t size)
{
    resolve();
    if (!next_malloc)
        return bootstrap_alloc(size);
    if (fails(__builtin_return_address(0)))
        return NULL;
    return next_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    resolve();
    if (!next_calloc) {
        if (size && count > SIZE_MAX / size)
            return NULL;
        return bootstrap_alloc(count * size);
    }
    if (fails(__builtin_return_address(0)))
        return NULL;
    return next_calloc(count, size);
}

void *realloc(void *p, size_t size)
{
    resolve();
    if (from_bootstrap(p) || !next_realloc) {
        void *q = next_malloc ? next_malloc(size) : bootstrap_alloc(size);
        size_t left = from_bootstrap(p) ? (size_t)(bootstrap + sizeof bootstrap - (char *)p) : 0;
        if (q && p)
            memcpy(q, p, size < left ? size : left);
        return q;
    }
    if (fails(__builtin_return_address(0)))
        return NULL;
    return next_realloc(p, size);
}

void free(void *p)
{
    if (!p || from_bootstrap(p))
        return;
    resolve();
    next_free(p);
}

static char *copy(const char *s, size_t length, const void *caller)
{
    resolve();
    if (fails(caller))
        return NULL;
    char *p = next_malloc(length + 1);
    if (p) {
        memcpy(p, s, length);
        p[length] = '\0';
    }
    return p;
}

/* libc's own strdup allocates from inside libc, where the caller would be lost. */
char *strdup(const char *s)
{
    return copy(s, strlen(s), __builtin_return_address(0));
}

char *strndup(const char *s, size_t n)
{
    return copy(s, strnlen(s, n), __builtin_return_address(0));
}

static int collect(struct dl_phdr_info *info, size_t size, void *module_path)
{
    (void)size;
    const char *name = info->dlpi_name;
    if (!name || !(strstr(name, "/libcurl.so") || strstr(name, (const char *)module_path)))
        return 0;
    for (int i = 0; i < info->dlpi_phnum && range_count < 32; i++) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD || !(segment->p_flags & PF_X))
            continue;
        ranges[range_count].start = info->dlpi_addr + segment->p_vaddr;
        ranges[range_count].end = ranges[range_count].start + segment->p_memsz;
        range_count++;
    }
    return 0;
}

int alloc_fail_arm(const char *module_path, long nth)
{
    __atomic_store_n(&armed, 0, __ATOMIC_RELEASE);
    range_count = 0;
    dl_iterate_phdr(collect, (void *)module_path);
    counted = 0;
    fail_at = nth;
    __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
    return range_count;
}

long alloc_fail_disarm(void)
{
    __atomic_store_n(&armed, 0, __ATOMIC_RELEASE);
    return counted;
}
