/* The bring-up's three start-function arrays, bounded by start and end
 * symbols. Entries come from PREINIT_FUN_EXPORT, INIT_FUN_EXPORT and
 * TASK_FUN_EXPORT (core_start.h); the order key in each input section's name
 * gives the entry's place. Inserted into the default host link script. */
SECTIONS
{
  .preinit_fun_array : ALIGN(8)
  {
    __preinit_fun_array_start = .;
    KEEP(*(SORT_BY_NAME(.preinit_fun_array.*)))
    __preinit_fun_array_end = .;
  }
  .init_fun_array : ALIGN(8)
  {
    __init_fun_array_start = .;
    KEEP(*(SORT_BY_NAME(.init_fun_array.*)))
    __init_fun_array_end = .;
  }
  .task_fun_array : ALIGN(8)
  {
    __task_fun_array_start = .;
    KEEP(*(SORT_BY_NAME(.task_fun_array.*)))
    __task_fun_array_end = .;
  }
  .app_info : ALIGN(8)
  {
    KEEP(*(.app_info))
  }
}
INSERT AFTER .rodata;
