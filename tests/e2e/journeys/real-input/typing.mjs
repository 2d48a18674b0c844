// Fast typing across the connection editor's fields with real keys (xdotool): text typed without
// a pause, with Tab between the fields, ends in the fields it was typed into, each whole and in
// order, however long the page takes to answer each key. Busy loops on the cores the run may use
// that are idle keep every one of them busy from each burst of keys until the page holds it all.
import { dialogFields, pageDriver } from "../../page.mjs";
import { whileBusy } from "../../webdriver.mjs";

// Its busy loops would slow the journeys of the other lanes, some of which bound how fast the
// window answers: it runs when they have ended.
export const lane = "alone";

export default async function realInputTyping(h) {
  const { journey, expect, exec, sleep, x } = h;
  const session = () => h.session;
  const { waitFor } = pageDriver(h, { tries: 300 });

  const { DIALOG, field, values, openNewConnection, closeDiscarding } = dialogFields(h);
  const focusedLabel = () => exec(session(), `const a = document.activeElement;
    return a && a.labels && a.labels[0] ? a.labels[0].textContent.trim() : (a ? a.tagName : null);`);
  // Presses in the middle of the field once it has stopped moving.
  const clickField = async (label) => {
    const r = await x.steadyRect(...field(label));
    await x.clickAt(r.x + r.width / 2, r.y + r.height / 2);
    await waitFor(`return document.activeElement === (() => { ${field(label)[0]} })();`, `${label} focused`, [label]);
  };
  // Waits until the fields hold what was typed (the keys reach the page after xdotool has sent
  // them, one at a time); answers what they hold at the end.
  const settle = async (labels, expected) => {
    let last = null;
    for (let i = 0; i < 300; i++) {
      last = await values(labels);
      if (JSON.stringify(last) === JSON.stringify(expected)) break;
      await sleep(100);
    }
    return last;
  };

  await journey("real input: fast typing with Tab between the connection editor's fields keeps every key in its field, with every core busy", async () => {
    await typeAcrossFields();
  });

  async function typeAcrossFields() {
    await openNewConnection(waitFor);

    // Name, then the custom service, whose form has the endpoint field.
    const name = "Typed quickly with a long name";
    const typedName = await whileBusy(() => {
      x.run("type", "--delay", 1, name);
      return settle(["Name"], [name]);
    });
    expect(typedName[0] === name, `the name typed: ${JSON.stringify(typedName)}`);
    await x.click(...field("Service"));
    await waitFor(`return !!document.querySelector('[role="listbox"]');`, "the service choices");
    await x.click(`return [...document.querySelectorAll('[role="listbox"] [role="option"]')].find((o) => o.textContent.trim() === "Other S3-compatible");`, [], "Other S3-compatible");
    await waitFor(`return !document.querySelector('[role="listbox"]') && [...document.querySelectorAll('${DIALOG} label')].some((l) => l.textContent.trim() === "Endpoint URL");`, "the endpoint field");

    // Endpoint and region in one burst, then the keys in another: a Tab in the middle of each.
    const endpoint = "http://127.0.0.1:9000/a-rather-long-endpoint-path/that-keeps-typing/0123456789";
    const region = "zz-local-9";
    await clickField("Endpoint URL");
    x.key("ctrl+a");
    const first = await whileBusy(() => {
      x.run("type", "--delay", 1, `${endpoint}\t${region}`);
      return settle(["Endpoint URL", "Region"], [endpoint, region]);
    });
    expect(first[0] === endpoint && first[1] === region, `endpoint and region after a burst with Tab: ${JSON.stringify(first)}`);
    expect((await focusedLabel()) === "Region", `the focus after the burst: ${await focusedLabel()}`);

    const keyId = "AKIATYPEDQUICKLYACROSSFIELDS0123456789";
    const secret = "typed/secret+key/that-follows-the-tab/0123456789abcdef";
    await clickField("Access key ID");
    const second = await whileBusy(() => {
      x.run("type", "--delay", 1, `${keyId}\t${secret}`);
      return settle(["Access key ID", "Secret access key"], [keyId, secret]);
    });
    expect(second[0] === keyId && second[1] === secret, `keys after a burst with Tab: ${JSON.stringify(second)}`);

    // Nothing typed reached another field.
    const all = await values(["Name", "Endpoint URL", "Region", "Access key ID", "Secret access key"]);
    expect(JSON.stringify(all) === JSON.stringify([name, endpoint, region, keyId, secret]), `the fields at the end: ${JSON.stringify(all)}`);

    expect(await closeDiscarding(), "the editor stayed open");
  }
}
