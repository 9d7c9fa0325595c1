// The calls into nauty, made from C (nauty_glue.c): nauty's headers declare
// their thread-local workspaces with C11's _Thread_local, which C++ does not
// know. Graphs of up to eight nodes, rows of adjacency bits (row v bit u set
// when v and u are joined).
#ifndef HTFABRIC_TESTS_NAUTY_GLUE_H
#define HTFABRIC_TESTS_NAUTY_GLUE_H

#ifdef __cplusplus
extern "C" {
#endif

/* nauty's canonical labelling (densenauty with getcanon): the canonically
   labelled graph's rows. */
void nauty_glue_canonical(int n, const unsigned char rows[8], unsigned char canonical[8]);

/* The graph in graph6 into `text` (at least 16 bytes), without a newline. */
void nauty_glue_to_graph6(int n, const unsigned char rows[8], char text[16]);

/* The rows of a graph6 text of 1 to 8 nodes whose length and bytes the caller
   has checked. */
void nauty_glue_from_graph6(const char *text, unsigned char rows[8]);

#ifdef __cplusplus
}
#endif

#endif
