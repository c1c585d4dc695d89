/* Boot-test build with an empty task array: its entries are dropped ahead of
 * the arrays' own rules, so the task array's bounds meet. */
SECTIONS
{
  /DISCARD/ : { *(.task_fun_array.*) }
}
INSERT BEFORE .rodata;
