// Access tokens: level classes and priorities, queueing, access lists, making tokens,
// asking for events, waiting for nodes, node locks and the matrix environment.
#include "matrix/access_token.h"

#include "lang/env.h"
#include "lang/gc.h"
#include "matrix/matrix_registry.h"
#include "matrix/matrix_start.h"
#include "platform/d_alloc.h"
#include "platform/rules.h"
#include "platform/sleep.h"
#include "platform/startup.h"
#include "stream/format.h"
#include "text/code_method.h"
#include "text/l_string.h"

namespace tq {

namespace {

constexpr int kClassTop = 0, kClassMiddle = 1, kClassBottom = 2;

// The level is the node's first dimension code, read as a 32-bit signed value.
int node_level(const MATRIX_NODE* n) { return int32_t(n->dim_code[0]); }

// The token of n, made when it has none; *made tells which.
MATRIX_TOKEN* token_of(MATRIX_NODE* n, bool* made) {
  CHECK_LOCK_HELD(matrix_lock, "a node's token");
  *made = !n->process_token;
  return n->process_token ? n->process_token : _new_matrix_token(n);
}

void set_status(MATRIX_NODE* n, int status) {
  n->status = status;
  // Waking the node lets tasks sleeping on it re-test the new status.
  wakeup_task(n);
}

}  // namespace

int mx_level_class(const MATRIX_NODE* n) {
  const int level = node_level(n);
  // The top test comes first, so in a one-level matrix, where level 0 is also total_levels - 1,
  // the node gets class top, not bottom.
  if (level == n->matrix->total_levels - 1) return kClassTop;
  return level == 0 ? kClassBottom : kClassMiddle;
}

// Any class already in id is stripped first. Example: id 16 for a level-0 node of a 3-level matrix
// gives 16 - 1 + 2 = 17.
int mx_class_id(const MATRIX_NODE* n, int id) { return id - id % 3 + mx_level_class(n); }

int _matrix_token_pri(const MATRIX_TOKEN* t) {
  const MATRIX_NODE* n = t->process_node;
  const MATRIX* m = n->matrix;
  int w = MX_PRI_FIRST;
  // Ids outside 0..kMxAccessIds-1 are not looked up, so the word stays MX_PRI_FIRST and the token
  // gets kMxPriFirst.
  if (t->access_target_id >= 0 && t->access_target_id < kMxAccessIds)
    w = m->p.pri_area[t->access_target_id];
  else if (t->access_list && t->access_list->id >= 0 && t->access_list->id < kMxAccessIds)
    w = m->p.pri_area[t->access_list->id];
  // Example: w = (10 << 16) | 1, level 2, total_levels 4 gives 10 - 2 + 8 = 16. Coarse-first
  // raises higher levels, fine-first raises lower ones, and 2 * total_levels keeps the fine result
  // above base.
  const int base = w >> 16;
  const int level = node_level(n);
  switch (w & 0xFFFF) {
    case MX_PRI_COARSE_FIRST: return base + level;
    case MX_PRI_FINE_FIRST: return base - level + 2 * m->total_levels;
    case MX_PRI_FLAT: return base;
    case MX_PRI_FIRST: return kMxPriFirst;
    default: er_panic("_get_matrix_access");
  }
}

void _xx_insert_matrix_access(MATRIX_TOKEN* t, void (*func)(MATRIX_TOKEN*), const char* file, int line) {
  CHECK_LOCK_HELD(matrix_lock, "the access queue's tokens");
  // A key left from an earlier queuing is freed before replacement, so requeuing the same token
  // does not leak it.
  if (t->h.key) d_f_ree(t->h.key);
  t->h.key = nl_copy_str_1(std_cm, kMatrixAccessKey);
  t->func = func;
  // The priority is fixed at insert time; later changes to the target id or list reorder nothing
  // until the token is queued again.
  t->h.pri = _matrix_token_pri(t);
  t->c_file = file;
  t->c_line = line;
  xx_insert_queue(&matrix_que, &t->h, 0, file, line);
}

void xx_insert_matrix_access(MATRIX_TOKEN* t, void (*func)(MATRIX_TOKEN*), const char* file, int line) {
  LOCK_SCOPE(matrix_lock);
  _xx_insert_matrix_access(t, func, file, line);
}

void matrix_requeue_access(MATRIX_TOKEN* t, const char* file, int line) {
  _xx_insert_matrix_access(t, matrix_exec_cal, file, line);
}

void _xx_insert_access_list(MATRIX_TOKEN* t, int acc, const char* file, int line) {
  // A pointer-to-pointer walk lets the new entry land at the tail, keeping the order of requests;
  // an id already present returns early, so asking twice runs the event once.
  MATRIX_ACCESS_LIST** tail = &t->access_list;
  for (; *tail; tail = &(*tail)->next)
    if ((*tail)->id == acc) return;
  auto* a = static_cast<MATRIX_ACCESS_LIST*>(xx_d_calloc(1, sizeof(MATRIX_ACCESS_LIST), file, line));
  a->id = acc;
  *tail = a;
}

MATRIX_TOKEN* _new_matrix_token(MATRIX_NODE* n) {
  // The frame keeps the new environment and the strings made below rooted until the holder is
  // linked into the holder ring.
  GcFrame frame("_new_matrix_token");
  if (n->process_token) er_panic("_new_matrix_token");
  MATRIX* m = n->matrix;
  auto* t = reinterpret_cast<MATRIX_TOKEN*>(new_queue_node(sizeof(MATRIX_TOKEN)));
  ++m->token_cnt;
  t->process_node = n;
  // -1 means unset; set_access_jump only overwrites with values >= 0.
  t->access_target_id = t->normal_jump = t->err_jump = -1;
  t->normal_jump_status = t->err_jump_status = -1;
  // The token's environment is a child of the matrix's, so its scripts see the matrix bindings but
  // their own bindings stay per token.
  TQISP_ENV* env = new_env(static_cast<TQISP_ENV*>(m->mx_env->data));
  set_env_work(env, t);
  auto* holder = static_cast<MATRIX_SEXP*>(d_calloc(1, sizeof(MATRIX_SEXP)));
  holder->data = env;
  holder->gc_func = gc_qvlisp_env;
  // Once linked, the holder keeps env marked after this frame closes.
  _insert_matrix_sexp(holder);
  t->env = holder;
  n->process_token = t;
  set_env(env, _l_string_2(std_cm, "mxThisLevel"), get_integer(node_level(n), nullptr));
  if (m->p.new_token) m->p.new_token(t, 1);
  return t;
}

void _free_matrix_token(MATRIX_TOKEN* t) {
  // Only the lists, key and record are freed; the environment holder stays linked in the holder
  // ring.
  while (MATRIX_ACCESS_LIST* a = t->access_list) {
    t->access_list = a->next;
    d_f_ree(a);
  }
  while (MATRIX_LIST* l = t->locked_node_list) {
    t->locked_node_list = l->next;
    d_f_ree(l);
  }
  if (t->h.key) d_f_ree(t->h.key);
  d_f_ree(t);
}

void _get_matrix_access(MATRIX_NODE* n) {
  // Nodes in any other status are left alone, so repeated calls add no second fetch.
  if (n->status != MX_NODE_NOT_LOADED) return;
  bool made;
  MATRIX_TOKEN* t = token_of(n, &made);
  set_status(n, MX_NODE_IN_PROCESS);
  _insert_access_list(t, mx_class_id(n, MI_FETCH_1));
  // An existing token is already queued or waiting and picks up the new id from its list when it
  // runs.
  if (made) _insert_matrix_access(t, matrix_exec_cal);
}

void _matrix_trigger_access(MATRIX_NODE* n, int access, int clear_err) {
  bool made;
  MATRIX_TOKEN* t = token_of(n, &made);
  int first = -1;  // the event to run before access
  switch (n->status) {
    case MX_NODE_NOT_LOADED:
    case MX_NODE_IN_PROCESS:
    case MS_OK:
      break;
    case MS_LOADING_ERR_1:
    case MS_PROCESS_ERR_1:
      // Example: a node in MS_PROCESS_ERR_1 asked for MI_VISU_2 gets the class ids of MI_VISU_1
      // then MI_VISU_2 on its list.
      first = n->status == MS_LOADING_ERR_1 ? MI_FETCH_1 : MI_VISU_1;
      set_status(n, MX_NODE_IN_PROCESS);
      break;
    case MS_EDIT_ERR_1:
    case MS_EDIT_ERR_2:
      first = n->status == MS_EDIT_ERR_1 ? MI_EDIT_1 : MI_EDIT_2;
      // Without clear_err the node keeps its edit-error status, but the edit event is still put
      // first.
      if (clear_err) {
        set_status(n, MS_OK);
        wakeup_close_key_if_idle();
      }
      break;
    default:
      er_panic("_matrix_trigger_access");
  }
  // A fetch request gets no recovery event ahead of it.
  if (first >= 0 && access != MI_FETCH_1) _insert_access_list(t, mx_class_id(n, first));
  _insert_access_list(t, mx_class_id(n, access));
  if (made) _insert_matrix_access(t, matrix_exec_cal);
}

void matrix_trigger_access(MATRIX_NODE* n, int access, int clear_err) {
  LOCK_SCOPE(matrix_lock);
  _matrix_trigger_access(n, access, clear_err);
}

void set_access_jump(MATRIX_TOKEN* t, int err_jump, int normal_jump, int err_jump_status, int normal_jump_status) {
  if (err_jump >= 0) t->err_jump = err_jump;
  if (normal_jump >= 0) t->normal_jump = normal_jump;
  if (err_jump_status >= 0) t->err_jump_status = err_jump_status;
  if (normal_jump_status >= 0) t->normal_jump_status = normal_jump_status;
}

void _requeue_node_waiters(MATRIX_NODE* n) {
  while (MATRIX_TOKEN* w = n->wait_token) {
    // The token is unlinked before requeuing, since a token may stand in only one place.
    n->wait_token = w->next;
    w->next = nullptr;
    w->wait_node = nullptr;
    _insert_matrix_access(w, matrix_exec_cal);
  }
}

// ---- Waiting and node locks.

void _insert_node_wait_token(MATRIX_NODE* n, MATRIX_TOKEN* t) {
  if (!t) return;
  // Tokens are pushed at the front, so waiters are requeued last-in first.
  if (t->wait_node) er_panic("_insert_node_wait_token");
  t->c_file = __FILE__;
  t->c_line = __LINE__;
  t->wait_node = n;
  t->next = n->wait_token;
  n->wait_token = t;
}

void _lock_node(MATRIX_NODE* n, MATRIX_TOKEN* t) {
  // The count grows even without a token, and the same node may be recorded on a token's list more
  // than once.
  ++n->locked;
  if (!t) return;
  auto* l = static_cast<MATRIX_LIST*>(d_calloc(1, sizeof(MATRIX_LIST)));
  l->node = n;
  l->next = t->locked_node_list;
  t->locked_node_list = l;
}

void _unlock_node(MATRIX_NODE* n, MATRIX_TOKEN* t) {
  // Only one record is removed per call, matching one _lock_node.
  if (n->locked > 0) --n->locked;
  if (t)
    for (MATRIX_LIST** l = &t->locked_node_list; *l; l = &(*l)->next)
      if ((*l)->node == n) {
        MATRIX_LIST* gone = *l;
        *l = gone->next;
        d_f_ree(gone);
        break;
      }
  // The matrix, the node and the close key are woken, since each may have a task waiting for locks
  // to drop.
  wakeup_task(n->matrix);
  wakeup_task(n);
  wakeup_close_key_if_idle();
}

void unlock_node(MATRIX_NODE* n, MATRIX_TOKEN* t) {
  LOCK_SCOPE(matrix_lock);
  _unlock_node(n, t);
}

// ---- The matrix environment and diagnostics.

void _set_matrix_env(MATRIX* m, const char* name, const char* data) {
  GcFrame frame("_set_matrix_env");
  // The frame roots the new name and string until set_env has bound them.
  set_env(static_cast<TQISP_ENV*>(m->mx_env->data), _l_string_1(std_cm, name), n_get_string(data));
}

void set_matrix_env(MATRIX* m, const char* name, const char* data) {
  LOCK_SCOPE(matrix_lock);
  _set_matrix_env(m, name, data);
}

void see_access_list(MATRIX_ACCESS_LIST* a) {
  ss_printf("alist(");
  for (; a; a = a->next) ss_printf("%i ", a->id);
  ss_printf(")\n");
}

void token_check(MATRIX_TOKEN* t) {
  // The panic text names the access insert, not this function.
  if (t->process_node->process_token != t) er_panic("_insert_matrix_acess");
}

}  // namespace tq
