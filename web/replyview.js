// Loaded by each form page: the board's replies shown read, the raw frame
// folded one click away.
import { parseFrameReplies } from './reply.js';

parseFrameReplies(document.getElementById('parsed'));
