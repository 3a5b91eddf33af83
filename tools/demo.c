/* Intentionally empty: the entry point is the library's exported main. */
typedef int vestra_kit_demo_translation_unit_is_not_empty;
