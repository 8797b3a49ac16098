// Helper of render-report.sh.
//
//   node render-report.mjs capture FILE
//     A stand-in Teams webhook on 127.0.0.1: prints its port, writes the first message posted
//     to FILE, answers as the real webhook accepts one (202 on a path with "workflow" in it,
//     else 200 with the body "1"), then ends.
//   node render-report.mjs render MODULES OUT.png MESSAGE.json [OUT.png MESSAGE.json]...
//     Renders each message in headless Chromium into a PNG: a Workflows card with the
//     official Adaptive Cards renderer and a Teams-like host configuration, a connector
//     message's title and text as Teams reads connector text (markdown with HTML).
//     MODULES is the node_modules folder holding adaptivecards, markdown-it and playwright-core.
//   node render-report.mjs check MODULES MESSAGE.json...
//     Renders each message as above and fails, naming what it found, when the rendering holds
//     formatting, a link, a list or a heading that the job did not write itself, or when a text
//     run does not show exactly as sent (a card's date function applied, say).
import { createServer } from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

function capture(file) {
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      writeFileSync(file, Buffer.concat(chunks));
      if (req.url.includes("workflow")) {
        res.writeHead(202).end();
      } else {
        res.writeHead(200, { "Content-Type": "text/plain" }).end("1");
      }
      server.close();
    });
  });
  server.listen(0, "127.0.0.1", () => console.log(server.address().port));
}

// Colours and sizes after Teams' light theme.
const text = { default: "#242424", subtle: "#616161" };
const colours = (background) => ({
  backgroundColor: background,
  foregroundColors: {
    default: text,
    dark: { default: "#242424", subtle: "#616161" },
    light: { default: "#FFFFFF", subtle: "#F5F5F5" },
    accent: { default: "#5B5FC7", subtle: "#4F52B2" },
    good: { default: "#0E700E", subtle: "#107C10" },
    warning: { default: "#835C00", subtle: "#8A6A00" },
    attention: { default: "#C4314B", subtle: "#A4262C" },
  },
});
const hostConfig = {
  fontFamily: "'Segoe UI', 'Noto Sans', 'DejaVu Sans', sans-serif, 'Noto Color Emoji'",
  spacing: { small: 4, default: 8, medium: 16, large: 20, extraLarge: 24, padding: 16 },
  separator: { lineThickness: 1, lineColor: "#E0E0E0" },
  fontSizes: { small: 12, default: 14, medium: 16, large: 18, extraLarge: 24 },
  fontWeights: { lighter: 300, default: 400, bolder: 600 },
  containerStyles: {
    default: colours("#FFFFFF"),
    emphasis: colours("#F5F5F5"),
    accent: colours("#E8EBFA"),
    good: colours("#E7F2DA"),
    attention: colours("#FDE7E9"),
    warning: colours("#FBF6D9"),
  },
  actions: {
    maxActions: 3,
    spacing: "default",
    buttonSpacing: 8,
    actionsOrientation: "horizontal",
    actionAlignment: "left",
    showCard: { actionMode: "inline" },
  },
  factSet: {
    title: { weight: "bolder", wrap: true, maxWidth: 300 },
    value: { wrap: true },
    spacing: 12,
  },
};

const css = `
  body { margin: 0; background: #F5F5F5; font-family: ${hostConfig.fontFamily}; }
  .post { width: 560px; margin: 16px; background: #FFFFFF; border-radius: 6px;
          box-shadow: 0 1px 2px rgba(0,0,0,.14), 0 0 2px rgba(0,0,0,.12); overflow: hidden; }
  .who { font-size: 12px; color: #616161; padding: 10px 16px 0 16px; }
  .connector { padding: 8px 16px 16px 16px; font-size: 14px; color: #242424; line-height: 20px; }
  .connector h1 { font-size: 16px; font-weight: 600; margin: 0 0 8px 0; }
  .connector p { margin: 0; }
  .ac-pushButton { font-family: inherit; font-size: 14px; font-weight: 600; color: #242424;
                   background: #FFFFFF; border: 1px solid #D1D1D1; border-radius: 4px;
                   padding: 5px 12px; cursor: pointer; }
`;

function page(message, scripts) {
  const data = JSON.stringify(message).replace(/</g, "\\u003c");
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><style>${css}</style>
${scripts.map((s) => `<script>${s}</script>`).join("\n")}</head><body>
<div class="post" id="post"></div>
<script>
  const message = ${data};
  const md = markdownit({ html: true, linkify: true });
  const post = document.getElementById("post");
  if (message.attachments) {
    post.insertAdjacentHTML("beforeend", '<div class="who">Workflows</div>');
    AdaptiveCards.AdaptiveCard.onProcessMarkdown = (text, result) => {
      result.outputHtml = md.render(text);
      result.didProcess = true;
    };
    const card = new AdaptiveCards.AdaptiveCard();
    card.hostConfig = new AdaptiveCards.HostConfig(${JSON.stringify(hostConfig)});
    card.parse(message.attachments[0].content);
    post.appendChild(card.render());
  } else {
    post.insertAdjacentHTML("beforeend", '<div class="who">Connecteur entrant</div>');
    const body = document.createElement("div");
    body.className = "connector";
    body.innerHTML =
      "<h1>" + md.renderInline(message.title) + '</h1><div class="text">' + md.render(message.text) + "</div>";
    post.appendChild(body);
  }
</script></body></html>`;
}

// What only outside values could have made: the job writes none of these itself.
const foreign = "em, strong, code, pre, h1, h2, h3, h4, h5, h6, blockquote, img, del, s, ul, ol, li, hr, table";

async function inspect(tab, message) {
  return tab.evaluate(
    ([message, foreign]) => {
      // The card's facts are a table of the renderer's own; the connector's title is ours.
      const post = message.attachments ? document.getElementById("post") : document.querySelector(".text");
      const found = [...post.querySelectorAll(message.attachments ? foreign.replace(", table", "") : foreign)].map((e) => `<${e.tagName.toLowerCase()}> ${e.textContent}`);
      const links = [...post.querySelectorAll("a")].map((a) => a.getAttribute("href"));
      const shown = post.innerText.replace(/\s+/g, " ");
      if (message.attachments) {
        found.push(...links.map((href) => `link ${href}`));
        const runs = [];
        const walk = (node) => {
          if (Array.isArray(node)) node.forEach(walk);
          else if (node && typeof node === "object") {
            if (node.type === "TextRun") runs.push(node.text);
            Object.values(node).forEach(walk);
          }
        };
        walk(message.attachments[0].content);
        for (const run of runs) {
          if (!shown.includes(run.replace(/\s+/g, " "))) found.push(`run not shown as sent: ${run}`);
        }
      } else {
        const ours = links.filter((href) => href && href.endsWith("/lightning/o/Facture_Vadudo__c/list"));
        if (links.length > 1 || ours.length !== links.length) found.push(`links ${links.join(" ")}`);
      }
      return found;
    },
    [message, foreign],
  );
}

async function render(modules, pairs, check = false) {
  const require = createRequire(pathToFileURL(join(modules, "x.js")));
  const { chromium } = require("playwright-core");
  const scripts = [
    readFileSync(join(modules, "adaptivecards/dist/adaptivecards.min.js"), "utf8"),
    readFileSync(join(modules, "markdown-it/dist/browser/markdown-it.umd.min.js"), "utf8"),
  ];
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--font-render-hinting=none"],
  });
  try {
    const context = await browser.newContext({ deviceScaleFactor: 1, viewport: { width: 600, height: 800 } });
    for (let i = 0; i + 1 < pairs.length; i += 2) {
      const [out, file] = [pairs[i], pairs[i + 1]];
      const message = JSON.parse(readFileSync(file, "utf8"));
      const tab = await context.newPage();
      const errors = [];
      tab.on("pageerror", (e) => errors.push(String(e)));
      await tab.setContent(page(message, scripts), { waitUntil: "load" });
      if (errors.length) throw new Error(`${file}: ${errors.join("; ")}`);
      if (check) {
        const found = await inspect(tab, message);
        for (const f of found) console.error(`${file}: ${f}`);
        if (found.length) process.exitCode = 1;
      } else {
        await tab.locator("#post").screenshot({ path: out });
        console.log(out);
      }
      await tab.close();
    }
  } finally {
    await browser.close();
  }
}

const [, , command, ...rest] = process.argv;
if (command === "capture" && rest.length === 1) {
  capture(rest[0]);
} else if (command === "render" && rest.length >= 3 && rest.length % 2 === 1) {
  render(rest[0], rest.slice(1)).catch((e) => {
    console.error(e.message || e);
    process.exit(1);
  });
} else if (command === "check" && rest.length >= 2) {
  render(rest[0], rest.slice(1).flatMap((file) => ["", file]), true).catch((e) => {
    console.error(e.message || e);
    process.exit(2);
  });
} else {
  console.error(
    "usage: render-report.mjs capture FILE | render MODULES OUT.png MESSAGE.json... | " +
      "check MODULES MESSAGE.json...",
  );
  process.exit(2);
}
