/* Counts executed guest instructions, and among them those with a memory
 * operand addressed through the stack pointer, for qemu user-mode emulation
 * (used by scripts/count-i686-inflate.sh):
 *   qemu-i386 -plugin ./insn_count.so[,lo=HEX][,hi=HEX][,dump=FILE] -d plugin PROGRAM ...
 * prints "insns N stack N" at exit. lo/hi limit the counts to instructions
 * at addresses in [lo, hi); dump writes each instruction's own count
 * (address, count, disassembly; an address translated twice has two lines).
 * A rep-prefixed string instruction counts once per repetition. The plugin
 * interface's few types and functions are declared here (version 1, as qemu
 * 7.2 loads it). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdbool.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct { const char *target_name; struct { int min, cur; } version; bool system_emulation; } qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, void (*)(qemu_plugin_id_t, struct qemu_plugin_tb *));
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *, enum qemu_plugin_op, void *, uint64_t);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, void (*)(qemu_plugin_id_t, void *), void *);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *, size_t);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *);
char *qemu_plugin_insn_disas(const struct qemu_plugin_insn *);
void qemu_plugin_outs(const char *);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t executed, stack, lo, hi = UINT64_MAX;

/* with dump=FILE: every instruction's own count, written to FILE at exit
 * (address, count, disassembly), for finding the hot loop */
struct Site { uint64_t at, count; char *text; };
static struct Site *sites[1 << 20];
static size_t nsites;
static const char *dump;

/* a memory operand based on esp, in either syntax the disassembler uses */
static bool stackOperand(const char *text)
{
    return text && (strstr(text, "(%esp") || strstr(text, "[esp"));
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    for (size_t i = 0, n = qemu_plugin_tb_n_insns(tb); i < n; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        const uint64_t at = qemu_plugin_insn_vaddr(insn);
        if (at < lo || at >= hi)
            continue;
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &executed, 1);
        char *text = qemu_plugin_insn_disas(insn);
        if (stackOperand(text))
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &stack, 1);
        if (dump && nsites < sizeof sites / sizeof sites[0]) {
            struct Site *site = calloc(1, sizeof *site);
            site->at = at;
            site->text = text;
            sites[nsites++] = site;
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &site->count, 1);
        } else {
            free(text);
        }
    }
}

static void done(qemu_plugin_id_t id, void *p)
{
    (void)id, (void)p;
    char line[96];
    snprintf(line, sizeof line, "insns %llu stack %llu\n", (unsigned long long)executed, (unsigned long long)stack);
    qemu_plugin_outs(line);
    FILE *f = dump ? fopen(dump, "w") : NULL;
    for (size_t i = 0; f && i < nsites; i++)
        if (sites[i]->count)
            fprintf(f, "%llx %llu %s\n", (unsigned long long)sites[i]->at, (unsigned long long)sites[i]->count,
                    sites[i]->text ? sites[i]->text : "?");
    if (f)
        fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                               int argc, char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (!strncmp(argv[i], "lo=", 3))
            lo = strtoull(argv[i] + 3, NULL, 16);
        else if (!strncmp(argv[i], "hi=", 3))
            hi = strtoull(argv[i] + 3, NULL, 16);
        else if (!strncmp(argv[i], "dump=", 5))
            dump = argv[i] + 5;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_atexit_cb(id, done, NULL);
    return 0;
}
