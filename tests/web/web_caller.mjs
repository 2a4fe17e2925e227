// A web caller for the end-to-end tests: xterm.js in headless Chromium,
// connected to a WebSocket bridge, typed at through the browser's own key
// events, its screen read from xterm.js's buffer.
//
// node web_caller.mjs CHROMIUM MODULES WS-PORT
//
// Commands on standard input, one a line; each is answered on standard
// output by one line:
//   text JSON-STRING   types the text as key presses    -> ok
//   key NAME           presses one key (Enter, Space...) -> ok
//   screen             every byte received has been parsed -> screen ROW,COL CP:ATTR ...
//                      (2000 cells, row by row; ATTR is the PC attribute)
//   quit               closes the browser               -> bye
// The first line is "ready" once the WebSocket is open, or "error ..." when
// something failed.
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import path from 'node:path';

const [chromium, modules, wsPort] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'package.json'));
const puppeteer = require('puppeteer-core');

const rows = 25;
const columns = 80;
const connectTimeoutMs = 10000;

function say(line) {
    process.stdout.write(line + '\n');
}

// The page: a terminal of 80x25 whose input goes to the bridge and whose
// output comes from it, bytes as the door sends them (UTF-8 to xterm.js).
async function openPage(browser) {
    const page = await browser.newPage();
    await page.setContent('<!DOCTYPE html><html><body><div id="terminal"></div></body></html>');
    await page.addStyleTag({ path: path.join(modules, '@xterm/xterm/css/xterm.css') });
    await page.addScriptTag({ path: path.join(modules, '@xterm/xterm/lib/xterm.js') });
    await page.evaluate(
        (port, rows, columns, timeoutMs) =>
            new Promise((resolve, reject) => {
                const term = new Terminal({ rows, cols: columns, scrollback: 0 });
                term.open(document.getElementById('terminal'));
                window.caller = { term, pending: 0 };
                const socket = new WebSocket(`ws://127.0.0.1:${port}/`, ['binary']);
                socket.binaryType = 'arraybuffer';
                socket.onmessage = (event) => {
                    window.caller.pending += 1;
                    term.write(new Uint8Array(event.data), () => {
                        window.caller.pending -= 1;
                    });
                };
                const encoder = new TextEncoder();
                term.onData((data) => socket.send(encoder.encode(data)));
                term.onBinary((data) =>
                    socket.send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)),
                );
                socket.onopen = () => {
                    term.focus();
                    resolve();
                };
                socket.onerror = () => reject(new Error('the WebSocket did not open'));
                setTimeout(() => reject(new Error('the WebSocket did not open in time')), timeoutMs);
            }),
        Number(wsPort),
        rows,
        columns,
        connectTimeoutMs,
    );
    return page;
}

// The PC attribute of a cell: ANSI colours 0-7 with bold as the bright
// half, 8-15 as themselves, the default colours as light grey on black.
async function readScreen(page) {
    return page.evaluate(async (rows, columns) => {
        while (window.caller.pending > 0) await new Promise((resolve) => setTimeout(resolve, 5));
        const buffer = window.caller.term.buffer.active;
        const cells = [];
        for (let y = 0; y < rows; ++y) {
            const line = buffer.getLine(buffer.viewportY + y);
            for (let x = 0; x < columns; ++x) {
                const cell = line && line.getCell(x);
                const text = cell ? cell.getChars() : '';
                const code = text === '' ? 0x20 : text.codePointAt(0);
                // ANSI numbers red 1 and blue 4, the PC blue 1 and red 4.
                const pc = (ansi) => ((ansi & 1) << 2) | (ansi & 2) | ((ansi & 4) >> 2) | (ansi & 8);
                let fg = cell && cell.isFgPalette() ? cell.getFgColor() : 7;
                const bg = cell && cell.isBgPalette() ? cell.getBgColor() & 7 : 0;
                if (cell && cell.isBold() && fg < 8) fg += 8;
                const blink = cell && cell.isBlink() ? 0x80 : 0;
                const attribute = blink | (pc(bg) << 4) | pc(fg & 15);
                cells.push(`${code.toString(16)}:${attribute.toString(16)}`);
            }
        }
        return `${buffer.cursorY + 1},${buffer.cursorX + 1} ${cells.join(' ')}`;
    }, rows, columns);
}

async function main() {
    const browser = await puppeteer.launch({
        executablePath: chromium,
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions'],
    });
    let page;
    try {
        page = await openPage(browser);
    } catch (error) {
        say(`error ${error.message}`);
        await browser.close();
        return;
    }
    say('ready');
    const lines = createInterface({ input: process.stdin });
    for await (const line of lines) {
        const space = line.indexOf(' ');
        const command = space < 0 ? line : line.slice(0, space);
        const argument = space < 0 ? '' : line.slice(space + 1);
        try {
            if (command === 'text') {
                await page.keyboard.type(JSON.parse(argument));
                say('ok');
            } else if (command === 'key') {
                await page.keyboard.press(argument);
                say('ok');
            } else if (command === 'screen') {
                say(`screen ${await readScreen(page)}`);
            } else if (command === 'quit') {
                break;
            } else {
                say(`error unknown command ${command}`);
            }
        } catch (error) {
            say(`error ${error.message}`);
        }
    }
    await browser.close();
    say('bye');
}

main().catch((error) => {
    say(`error ${error.message}`);
    process.exit(1);
});
