// What the pages' scripts share about their document.

// The element of ID in the page.
export const $ = (id) => document.getElementById(id);
