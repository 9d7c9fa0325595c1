// The calls into nauty (see nauty_glue.h). Graphs of up to eight nodes fit
// one set word per row (m = 1) whatever word size the library was built
// with; the library's workspaces are thread-local, so the calls may come
// from several threads.
#include "nauty_glue.h"

#include <nauty/gtools.h>
#include <string.h>

enum { MAX_NODES = 8, M = 1 };

static void check_library(void) { nauty_check(WORDSIZE, M, MAX_NODES, NAUTYVERSIONID); }

static void to_nauty(int n, const unsigned char rows[8], graph *out) {
    EMPTYGRAPH(out, M, n);
    for (int v = 0; v < n; ++v)
        for (int u = v + 1; u < n; ++u)
            if ((rows[v] >> u) & 1) ADDONEEDGE(out, v, u, M);
}

static void from_nauty(int n, const graph *g, unsigned char rows[8]) {
    for (int v = 0; v < MAX_NODES; ++v) rows[v] = 0;
    for (int v = 0; v < n; ++v)
        for (int u = 0; u < n; ++u)
            if (ISELEMENT(GRAPHROW(g, v, M), u)) rows[v] = (unsigned char)(rows[v] | 1u << u);
}

void nauty_glue_canonical(int n, const unsigned char rows[8], unsigned char canonical[8]) {
    graph in[MAX_NODES * M], canon[MAX_NODES * M];
    int lab[MAX_NODES], ptn[MAX_NODES], orbits[MAX_NODES];
    DEFAULTOPTIONS_GRAPH(options);
    statsblk stats;
    check_library();
    options.getcanon = TRUE;
    to_nauty(n, rows, in);
    densenauty(in, lab, ptn, orbits, &options, &stats, M, n, canon);
    from_nauty(n, canon, canonical);
}

void nauty_glue_to_graph6(int n, const unsigned char rows[8], char text[16]) {
    graph in[MAX_NODES * M];
    check_library();
    to_nauty(n, rows, in);
    const char *g6 = ntog6(in, M, n); /* ends in a newline */
    size_t length = strcspn(g6, "\n");
    if (length > 15) length = 15;
    memcpy(text, g6, length);
    text[length] = '\0';
}

void nauty_glue_from_graph6(const char *text, unsigned char rows[8]) {
    graph g[MAX_NODES * M];
    char copy[16];
    check_library();
    strncpy(copy, text, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    stringtograph(copy, g, M);
    from_nauty(graphsize(copy), g, rows);
}
