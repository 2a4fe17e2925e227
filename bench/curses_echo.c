/* The minimal curses program the benchmarks compare zov-net with: a prompt,
 * then every typed character echoed at the cursor through ncurses, Ctrl+U
 * clearing the line, Ctrl+C or Ctrl+D ending it. */
#include <curses.h>

int main(void)
{
    initscr();
    raw();
    noecho();
    keypad(stdscr, FALSE);
    const char prompt[] = "What Is Your First name             :'(";
    mvaddstr(3, 0, prompt);
    refresh();
    for (;;) {
        int key = getch();
        if (key == ERR || key == 3 || key == 4) break;
        if (key == 21) {
            move(3, (int)sizeof prompt - 1);
            clrtobot();
        } else if (key >= 32 && key < 127) {
            addch((chtype)key);
        }
        refresh();
    }
    endwin();
    return 0;
}
