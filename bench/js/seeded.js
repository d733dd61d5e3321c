'use strict';
// A small seeded generator (mulberry32) and the picks made with it, so that
// a generated corpus is the same on every run.
function seeded(seed) {
    let state = seed | 0;
    const random = () => {
        state = (state + 0x6d2b79f5) | 0;
        let t = Math.imul(state ^ (state >>> 15), 1 | state);
        t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    return {
        random,
        between: (lo, hi) => lo + Math.floor(random() * (hi - lo + 1)),
        pick: (list) => list[Math.floor(random() * list.length)],
        chance: (p) => random() < p,
    };
}

module.exports = { seeded };
